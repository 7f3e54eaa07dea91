// Result codes the kernel and the firmware libraries hand back to the guest:
// 0 or the platform's 32-bit code. Each code is defined here once; a handler
// widens it to its register with the helper of its shape, because the guest
// compares only the low 32 bits while the upper half must stay what it
// always was (context and lv2 handlers sign-extend, plain handlers do not).
#pragma once

#include <cstdint>

constexpr uint32_t CELL_OK = 0;

// lv2 kernel codes.
constexpr uint32_t CELL_EAGAIN = 0x80010001u;
constexpr uint32_t CELL_EINVAL = 0x80010002u;
constexpr uint32_t CELL_ENOSYS = 0x80010003u;
constexpr uint32_t CELL_ENOMEM = 0x80010004u;
constexpr uint32_t CELL_ESRCH = 0x80010005u;
constexpr uint32_t CELL_EFSSPECIFIC = 0x80010006u;
constexpr uint32_t CELL_ENOENT = 0x80010006u;  // the same code where a file is missing
constexpr uint32_t CELL_ENOEXEC = 0x80010007u;
constexpr uint32_t CELL_EDEADLK = 0x80010008u;
constexpr uint32_t CELL_EPERM = 0x80010009u;
constexpr uint32_t CELL_EBUSY = 0x8001000Au;
constexpr uint32_t CELL_ETIMEDOUT = 0x8001000Bu;
constexpr uint32_t CELL_EFAULT = 0x8001000Du;
constexpr uint32_t CELL_EISDIR = 0x80010012u;
constexpr uint32_t CELL_ECANCELED = 0x80010013u;
constexpr uint32_t CELL_EEXIST = 0x80010014u;
constexpr uint32_t CELL_EISCONN = 0x80010015u;
constexpr uint32_t CELL_ENOTCONN = 0x80010016u;
constexpr uint32_t CELL_EBADF = 0x8001002Au;
constexpr uint32_t CELL_EIO = 0x8001002Bu;
constexpr uint32_t CELL_EMFILE = 0x8001002Cu;
constexpr uint32_t CELL_ENAMETOOLONG = 0x80010034u;

// Interrupt tags and interrupt threads of the system library.
constexpr uint32_t SYS_INTR_ENULL = 0x80010803u;   // null out address
constexpr uint32_t SYS_INTR_EFULL = 0x80010804u;   // no free entry
constexpr uint32_t SYS_INTR_ENOENT = 0x80010805u;  // out of range or not in use

// Module look-up of the system library.
constexpr uint32_t CELL_PRX_ERROR_UNKNOWN_MODULE = 0x8001112Eu;

// cellAdec and its ATRAC3plus and CELP8 sub-interfaces.
constexpr uint32_t CELL_ADEC_ERROR_ARG = 0x80610003u;    // bad argument or handle, closed decoder
constexpr uint32_t CELL_ADEC_ERROR_BUSY = 0x80610004u;   // no free decoder
constexpr uint32_t CELL_ADEC_ERROR_EMPTY = 0x80610005u;  // no PCM pending
constexpr uint32_t CELL_ADEC_ERROR_AT3P_ARG = 0x80612103u;
constexpr uint32_t CELL_ADEC_ERROR_AT3P_BUSY = 0x80612104u;
constexpr uint32_t CELL_ADEC_ERROR_CELP8_ARG = 0x80612203u;
constexpr uint32_t CELL_ADEC_ERROR_CELP8_BUSY = 0x80612204u;

// cellAtrac.
constexpr uint32_t CELL_ATRAC_ERROR_API_FAIL = 0x80610301u;        // bad argument, no slot, no decoder made
constexpr uint32_t CELL_ATRAC_ERROR_UNKNOWN_FORMAT = 0x80610312u;  // not an ATRAC3plus RIFF file
constexpr uint32_t CELL_ATRAC_ERROR_NO_DATA = 0x80610315u;         // no usable data chunk or layout
constexpr uint32_t CELL_ATRAC_ERROR_NO_DECODER = 0x80610321u;
constexpr uint32_t CELL_ATRAC_ERROR_UNKNOWN_HANDLE = 0x80610322u;
constexpr uint32_t CELL_ATRAC_ERROR_DECODER_EXISTS = 0x80610323u;
constexpr uint32_t CELL_ATRAC_ERROR_ALLDATA_DECODED = 0x80610331u;
constexpr uint32_t CELL_ATRAC_ERROR_NO_LOOP = 0x80610361u;         // a loop count for a file without loop
constexpr uint32_t CELL_ATRAC_ERROR_BAD_POSITION = 0x80610371u;

// cellAudio.
constexpr uint32_t CELL_AUDIO_ERROR_ALREADY_INIT = 0x80310701u;
constexpr uint32_t CELL_AUDIO_ERROR_AUDIOSYSTEM = 0x80310702u;  // ring memory not accessible
constexpr uint32_t CELL_AUDIO_ERROR_NOT_INIT = 0x80310703u;
constexpr uint32_t CELL_AUDIO_ERROR_PARAM = 0x80310704u;
constexpr uint32_t CELL_AUDIO_ERROR_PORT_FULL = 0x80310705u;
constexpr uint32_t CELL_AUDIO_ERROR_PORT_ALREADY_RUN = 0x80310706u;
constexpr uint32_t CELL_AUDIO_ERROR_PORT_NOT_OPEN = 0x80310707u;
constexpr uint32_t CELL_AUDIO_ERROR_PORT_NOT_RUN = 0x80310708u;
constexpr uint32_t CELL_AUDIO_ERROR_EVENT_QUEUE = 0x80310709u;
constexpr uint32_t CELL_AUDIO_ERROR_TAG_NOT_FOUND = 0x8031070Au;  // block not yet played

// cellBGDL.
constexpr uint32_t CELL_BGDL_ERROR_NOT_INIT = 0x80410901u;
constexpr uint32_t CELL_BGDL_ERROR_ALREADY_INIT = 0x80410902u;
constexpr uint32_t CELL_BGDL_ERROR_NULL = 0x80410903u;
constexpr uint32_t CELL_BGDL_ERROR_NO_SERVICE = 0x80410904u;   // nothing to download
constexpr uint32_t CELL_BGDL_ERROR_UNSUPPORTED = 0x80410905u;  // no download is started
// cellCamera.
constexpr uint32_t CELL_CAMERA_ERROR_NOT_INIT = 0x80140801u;
constexpr uint32_t CELL_CAMERA_ERROR_PARAM = 0x80140803u;       // no output address
constexpr uint32_t CELL_CAMERA_ERROR_NOT_FOUND = 0x80140805u;   // no camera
constexpr uint32_t CELL_CAMERA_ERROR_NOT_STARTED = 0x80140807u;

// cellGcmSys.
constexpr uint32_t CELL_GCM_ERROR_FAILURE_NO_TABLE = 0x80210701u;   // no IO page table, no free run of IO pages
constexpr uint32_t CELL_GCM_ERROR_INVALID_VALUE = 0x80210703u;      // null pointer, index or flags out of range
constexpr uint32_t CELL_GCM_ERROR_INVALID_ALIGNMENT = 0x80210704u;  // not a non-zero multiple of 1 MiB
constexpr uint32_t CELL_GCM_ERROR_ADDRESS_OVERWRAP = 0x80210705u;   // already mapped or overlapping
constexpr uint32_t CELL_GCM_ERROR_FAILURE = 0x802107FFu;            // not found, no record, already initialised

// cellDmux.
constexpr uint32_t CELL_DMUX_ERROR_ARG = 0x80610201u;    // null address, bad or free handle
constexpr uint32_t CELL_DMUX_ERROR_BUSY = 0x80610203u;   // no free demuxer or ES slot
constexpr uint32_t CELL_DMUX_ERROR_EMPTY = 0x80610204u;  // no AU available

// cellFont.
constexpr uint32_t CELL_FONT_ERROR_INVALID_PARAMETER = 0x80540002u;  // null address, bad index, not open
constexpr uint32_t CELL_FONT_ERROR_UNINITIALIZED = 0x80540003u;
constexpr uint32_t CELL_FONT_ERROR_ALREADY_INITIALIZED = 0x80540004u;
constexpr uint32_t CELL_FONT_ERROR_NO_SLOT = 0x80540005u;  // no free font or renderer slot, allocation
constexpr uint32_t CELL_FONT_ERROR_OPEN_FAILED = 0x80540007u;
constexpr uint32_t CELL_FONT_ERROR_RENDERER_ALREADY_BIND = 0x80540011u;

// cellFontFT and cellFreeType.
constexpr uint32_t CELL_FONTFT_ERROR_UNINITIALIZED = 0x80540001u;
constexpr uint32_t CELL_FONTFT_ERROR_ALREADY_INITIALIZED = 0x80540002u;
constexpr uint32_t CELL_FONTFT_ERROR_INVALID_PARAMETER = 0x80540003u;  // null address, bad or free slot
constexpr uint32_t CELL_FONTFT_ERROR_NO_SLOT = 0x80540006u;
constexpr uint32_t CELL_FREETYPE_ERROR_UNINITIALIZED = 0x80540101u;
constexpr uint32_t CELL_FREETYPE_ERROR_ALREADY_INITIALIZED = 0x80540102u;
constexpr uint32_t CELL_FREETYPE_ERROR_NULL = 0x80540103u;

// cellGem.
constexpr uint32_t CELL_GEM_ERROR_UNINITIALIZED = 0x80121801u;
constexpr uint32_t CELL_GEM_ERROR_ALREADY_INITIALIZED = 0x80121802u;
constexpr uint32_t CELL_GEM_ERROR_INVALID_PARAMETER = 0x80121803u;  // no address, bad count
constexpr uint32_t CELL_GEM_ERROR_NOT_CONNECTED = 0x80121804u;      // no controller data

// cellGame and cellGameExec.
constexpr uint32_t CELL_GAME_ERROR_PARAM = 0x8002CB07u;        // bad argument, failed data-check callback
constexpr uint32_t CELL_HDDGAME_ERROR_CBRESULT = 0x8002BA01u;  // failed cellHddGameCheck callback
constexpr uint32_t CELL_HDDGAME_ERROR_PARAM = 0x8002BA04u;     // bad argument of cellHddGameCheck

// cellGameRecording.
constexpr uint32_t CELL_GAME_RECORDING_ERROR_NOT_INIT = 0x80610701u;
constexpr uint32_t CELL_GAME_RECORDING_ERROR_ALREADY_INIT = 0x80610702u;
constexpr uint32_t CELL_GAME_RECORDING_ERROR_NULL = 0x80610703u;

// cellGifDec, cellJpgDec and cellPngDec: one family; each library's codes
// are its base plus the same offsets (CELL_IMGDEC_ERROR_*).
constexpr uint32_t CELL_GIFDEC_ERROR_BASE = 0x80611400u;
constexpr uint32_t CELL_JPGDEC_ERROR_BASE = 0x80611300u;
constexpr uint32_t CELL_PNGDEC_ERROR_BASE = 0x80611200u;
constexpr uint32_t CELL_IMGDEC_ERROR_HEADER = 0x01u;  // the header was refused
constexpr uint32_t CELL_IMGDEC_ERROR_STREAM = 0x02u;  // decoding failed
constexpr uint32_t CELL_IMGDEC_ERROR_ARG = 0x03u;     // null address; bad main handle in create and destroy
constexpr uint32_t CELL_IMGDEC_ERROR_SEQ = 0x04u;     // handle not open, header or parameters missing
constexpr uint32_t CELL_IMGDEC_ERROR_BUSY = 0x05u;    // no free main or sub slot
constexpr uint32_t CELL_IMGDEC_ERROR_OPEN = 0x07u;    // loading the source failed

// cellJpgEnc and cellPngEnc.
constexpr uint32_t CELL_JPGENC_ERROR_ARG = 0x80611102u;  // null or bad address, bad handle
constexpr uint32_t CELL_JPGENC_ERROR_BUSY = 0x80611103u; // no free handle, allocation
constexpr uint32_t CELL_JPGENC_ERROR_FATAL = 0x80611105u; // the encoder failed, or its output does not fit
constexpr uint32_t CELL_PNGENC_ERROR_ARG = 0x80611202u;
constexpr uint32_t CELL_PNGENC_ERROR_BUSY = 0x80611203u;
constexpr uint32_t CELL_PNGENC_ERROR_FATAL = 0x80611205u;

// cellImeJp.
constexpr uint32_t CELL_IMEJP_ERROR_CONTEXT = 0x80040603u;  // bad context id or missing address
constexpr uint32_t CELL_IMEJP_ERROR_FULL = 0x80040604u;     // no free context, or the text is full

// cellKb.
constexpr uint32_t CELL_KB_ERROR_INVALID_PARAMETER = 0x80121202u;
constexpr uint32_t CELL_KB_ERROR_ALREADY_INITIALIZED = 0x80121203u;
constexpr uint32_t CELL_KB_ERROR_UNINITIALIZED = 0x80121204u;
constexpr uint32_t CELL_KB_ERROR_NO_DEVICE = 0x80121205u;

// cellKey2Char.
constexpr uint32_t CELL_K2C_ERROR_NO_CONTEXT = 0x80121601u;  // all four contexts open
constexpr uint32_t CELL_K2C_ERROR_HANDLE = 0x80121602u;
constexpr uint32_t CELL_K2C_ERROR_NULL = 0x80121603u;

// cellMic.
constexpr uint32_t CELL_MIC_ERROR_NOT_INIT = 0x80140101u;
constexpr uint32_t CELL_MIC_ERROR_ALREADY_INIT = 0x80140102u;
constexpr uint32_t CELL_MIC_ERROR_PARAM = 0x80140103u;
constexpr uint32_t CELL_MIC_ERROR_NO_DEVICE = 0x80140104u;

// cellMouse.
constexpr uint32_t CELL_MOUSE_ERROR_INVALID_PARAMETER = 0x80121302u;
constexpr uint32_t CELL_MOUSE_ERROR_ALREADY_INITIALIZED = 0x80121303u;
constexpr uint32_t CELL_MOUSE_ERROR_UNINITIALIZED = 0x80121304u;
constexpr uint32_t CELL_MOUSE_ERROR_NO_DEVICE = 0x80121305u;

// cellMusicDecode, cellMusicDecode2 and cellMusicExport.
constexpr uint32_t CELL_MUSIC_DECODE_ERROR_NOT_INIT = 0x80310D01u;
constexpr uint32_t CELL_MUSIC_DECODE_ERROR_ALREADY_INIT = 0x80310D02u;
constexpr uint32_t CELL_MUSIC_DECODE_ERROR_NULL = 0x80310D03u;
constexpr uint32_t CELL_MUSIC_DECODE_ERROR_NO_MUSIC = 0x80310D04u;
constexpr uint32_t CELL_MUSIC_DECODE2_ERROR_NOT_INIT = 0x80310D11u;
constexpr uint32_t CELL_MUSIC_DECODE2_ERROR_ALREADY_INIT = 0x80310D12u;
constexpr uint32_t CELL_MUSIC_DECODE2_ERROR_NULL = 0x80310D13u;
constexpr uint32_t CELL_MUSIC_DECODE2_ERROR_NO_MUSIC = 0x80310D14u;
constexpr uint32_t CELL_MUSIC_EXPORT_ERROR_NOT_INIT = 0x80610601u;
constexpr uint32_t CELL_MUSIC_EXPORT_ERROR_ALREADY_INIT = 0x80610602u;
constexpr uint32_t CELL_MUSIC_EXPORT_ERROR_NULL = 0x80610603u;
constexpr uint32_t CELL_MUSIC_EXPORT_ERROR_UNSUPPORTED = 0x80610605u;

// cellOskDialog.
constexpr uint32_t CELL_OSKDIALOG_ERROR_NOT_INIT = 0x8002B301u;
constexpr uint32_t CELL_OSKDIALOG_ERROR_ALREADY_INIT = 0x8002B302u;
constexpr uint32_t CELL_OSKDIALOG_ERROR_PARAM = 0x8002B303u;
constexpr uint32_t CELL_OSKDIALOG_ERROR_NOT_LOADED = 0x8002B304u;
constexpr uint32_t CELL_OSKDIALOG_ERROR_ALREADY_LOADED = 0x8002B305u;

// cellOvis.
constexpr uint32_t CELL_OVIS_ERROR_NOT_INIT = 0x80410701u;
constexpr uint32_t CELL_OVIS_ERROR_ALREADY_INIT = 0x80410702u;
constexpr uint32_t CELL_OVIS_ERROR_NULL = 0x80410703u;

// cellPad.
constexpr uint32_t CELL_PAD_ERROR_INVALID_PARAMETER = 0x80121102u;
constexpr uint32_t CELL_PAD_ERROR_ALREADY_INITIALIZED = 0x80121103u;
constexpr uint32_t CELL_PAD_ERROR_UNINITIALIZED = 0x80121104u;

// cellPamf.
constexpr uint32_t CELL_PAMF_ERROR_ARG = 0x80610301u;      // null address, no slot, short buffer
constexpr uint32_t CELL_PAMF_ERROR_MAGIC = 0x80610302u;    // not "PAMF"
constexpr uint32_t CELL_PAMF_ERROR_STREAM = 0x80610303u;   // no such stream, no buffer
constexpr uint32_t CELL_PAMF_ERROR_EP = 0x80610304u;       // no such entry point
constexpr uint32_t CELL_PAMF_ERROR_NO_INFO = 0x80610305u;  // a stream type without information record

// cellPhotoExport and cellPhotoImport.
constexpr uint32_t CELL_PHOTO_EXPORT_ERROR_NOT_INIT = 0x80610801u;
constexpr uint32_t CELL_PHOTO_EXPORT_ERROR_ALREADY_INIT = 0x80610802u;
constexpr uint32_t CELL_PHOTO_EXPORT_ERROR_UNSUPPORTED = 0x80610805u;
constexpr uint32_t CELL_PHOTO_IMPORT_ERROR_NOT_INIT = 0x80610901u;
constexpr uint32_t CELL_PHOTO_IMPORT_ERROR_ALREADY_INIT = 0x80610902u;
constexpr uint32_t CELL_PHOTO_IMPORT_ERROR_UNSUPPORTED = 0x80610905u;

// cellPrint.
constexpr uint32_t CELL_PRINT_ERROR_NOT_INIT = 0x80610A01u;
constexpr uint32_t CELL_PRINT_ERROR_ALREADY_INIT = 0x80610A02u;
constexpr uint32_t CELL_PRINT_ERROR_NULL = 0x80610A03u;

// cellRemotePlay.
constexpr uint32_t CELL_REMOTEPLAY_ERROR_NOT_INIT = 0x80029601u;
constexpr uint32_t CELL_REMOTEPLAY_ERROR_ALREADY_INIT = 0x80029602u;
constexpr uint32_t CELL_REMOTEPLAY_ERROR_NULL = 0x80029603u;

// cellSail.
constexpr uint32_t CELL_SAIL_ERROR_NOT_INIT = 0x80610701u;       // library not initialised; refused movie
constexpr uint32_t CELL_SAIL_ERROR_ALREADY_INIT = 0x80610702u;   // initialised twice; no stream, shutting down
constexpr uint32_t CELL_SAIL_ERROR_ARG = 0x80610703u;            // bad argument, unknown player or descriptor
constexpr uint32_t CELL_SAIL_ERROR_STREAM_INFO = 0x80610706u;    // stream information requested
constexpr uint32_t CELL_SAIL_ERROR_FULL = 0x80610707u;           // no free slot
constexpr uint32_t CELL_SAIL_ERROR_NOT_READY = 0x80610708u;      // future not set yet
// cellResc.
constexpr uint32_t CELL_RESC_ERROR_NOT_INITIALIZED = 0x80210301u;
constexpr uint32_t CELL_RESC_ERROR_REINITIALIZED = 0x80210302u;
constexpr uint32_t CELL_RESC_ERROR_BAD_ARGUMENT = 0x80210303u;  // null pointer, index out of range, bad table

// cellSheap.
constexpr uint32_t CELL_SHEAP_ERROR_INVAL = 0x80410401u;  // bad description, handle or block
constexpr uint32_t CELL_SHEAP_ERROR_FULL = 0x80410402u;   // all eight heaps in use
constexpr uint32_t CELL_SHEAP_ERROR_ALIGN = 0x80410403u;  // alignment not a power of two

// cellSubdisplay.
constexpr uint32_t CELL_SUBDISPLAY_ERROR_NOT_INIT = 0x80029501u;
constexpr uint32_t CELL_SUBDISPLAY_ERROR_ALREADY_INIT = 0x80029502u;
constexpr uint32_t CELL_SUBDISPLAY_ERROR_NULL = 0x80029503u;

// cellSysmodule.
constexpr uint32_t CELL_SYSMODULE_ERROR_UNKNOWN = 0x80012002u;   // no such module number
constexpr uint32_t CELL_SYSMODULE_ERROR_UNLOADED = 0x80012003u;  // not loaded

// cellUsbd.
constexpr uint32_t CELL_USBD_ERROR_NOT_INITIALIZED = 0x80110001u;
constexpr uint32_t CELL_USBD_ERROR_ALREADY_INITIALIZED = 0x80110002u;
constexpr uint32_t CELL_USBD_ERROR_INVALID_PARAM = 0x80110003u;  // no address, driver table full
constexpr uint32_t CELL_USBD_ERROR_NO_PIPE_OPEN = 0x80110004u;
constexpr uint32_t CELL_USBD_ERROR_NO_PIPE = 0x80110005u;

// cellVdec, its DivX sub-interface, and cellVpost.
constexpr uint32_t CELL_VDEC_ERROR_ARG = 0x80610101u;    // null address, bad or closed handle
constexpr uint32_t CELL_VDEC_ERROR_BUSY = 0x80610103u;   // all decoders open
constexpr uint32_t CELL_VDEC_ERROR_EMPTY = 0x80610104u;  // no picture available
constexpr uint32_t CELL_VDEC_DIVX_ERROR_ARG = 0x80610D03u;
constexpr uint32_t CELL_VDEC_DIVX_ERROR_BUSY = 0x80610D04u;
constexpr uint32_t CELL_VPOST_ERROR_ARG = 0x80610003u;     // null address
constexpr uint32_t CELL_VPOST_ERROR_BUSY = 0x80610004u;    // all post-processors in use
constexpr uint32_t CELL_VPOST_ERROR_HANDLE = 0x80610005u;  // bad or ended handle

// cellVideoOut.
constexpr uint32_t CELL_VIDEO_OUT_ERROR_ILLEGAL_PARAMETER = 0x8002B103u;  // null pointer
constexpr uint32_t CELL_VIDEO_OUT_ERROR_UNSUPPORTED_VIDEO_OUT = 0x8002B106u;
constexpr uint32_t CELL_VIDEO_OUT_ERROR_GAMMA_RANGE = 0x8002B223u;  // gamma outside 0.8..1.2

// cellVideoExport and cellVideoUpload.
constexpr uint32_t CELL_VIDEO_EXPORT_ERROR_NOT_INIT = 0x80610501u;
constexpr uint32_t CELL_VIDEO_EXPORT_ERROR_ALREADY_INIT = 0x80610502u;
constexpr uint32_t CELL_VIDEO_EXPORT_ERROR_NULL = 0x80610503u;
constexpr uint32_t CELL_VIDEO_EXPORT_ERROR_UNSUPPORTED = 0x80610505u;
constexpr uint32_t CELL_VIDEO_UPLOAD_ERROR_NOT_INIT = 0x8002C101u;
constexpr uint32_t CELL_VIDEO_UPLOAD_ERROR_ALREADY_INIT = 0x8002C102u;
constexpr uint32_t CELL_VIDEO_UPLOAD_ERROR_NULL = 0x8002C103u;
constexpr uint32_t CELL_VIDEO_UPLOAD_ERROR_UNSUPPORTED = 0x8002C104u;

// sceNpSignaling.
constexpr uint32_t SCE_NP_SIGNALING_ERROR_NOT_INITIALIZED = 0x80022A01u;
constexpr uint32_t SCE_NP_SIGNALING_ERROR_ALREADY_INITIALIZED = 0x80022A02u;
constexpr uint32_t SCE_NP_SIGNALING_ERROR_INVALID_ARGUMENT = 0x80022A03u;  // null out address
constexpr uint32_t SCE_NP_SIGNALING_ERROR_CTX_MAX = 0x80022A04u;
constexpr uint32_t SCE_NP_SIGNALING_ERROR_CONN_NOT_AVAILABLE = 0x80022A05u;
constexpr uint32_t SCE_NP_SIGNALING_ERROR_CTX_NOT_FOUND = 0x80022A06u;

// sceNpSns.
constexpr uint32_t SCE_NP_SNS_ERROR_NOT_INITIALIZED = 0x80024501u;
constexpr uint32_t SCE_NP_SNS_ERROR_ALREADY_INITIALIZED = 0x80024502u;
constexpr uint32_t SCE_NP_SNS_ERROR_SERVICE_NOT_AVAILABLE = 0x80024504u;

// sceNpTrophy.
constexpr uint32_t SCE_NP_TROPHY_ERROR_NOT_INITIALIZED = 0x80551601u;
constexpr uint32_t SCE_NP_TROPHY_ERROR_ALREADY_INITIALIZED = 0x80551602u;
constexpr uint32_t SCE_NP_TROPHY_ERROR_INVALID_ARGUMENT = 0x80551603u;  // also a trophy id out of range
constexpr uint32_t SCE_NP_TROPHY_ERROR_EXCEEDS_MAX = 0x80551604u;       // no free context or handle, queue full
constexpr uint32_t SCE_NP_TROPHY_ERROR_UNKNOWN_CONTEXT = 0x80551605u;
constexpr uint32_t SCE_NP_TROPHY_ERROR_UNKNOWN_HANDLE = 0x80551606u;
constexpr uint32_t SCE_NP_TROPHY_ERROR_NOT_REGISTERED = 0x80551607u;
constexpr uint32_t SCE_NP_TROPHY_ERROR_ALREADY_REGISTERED = 0x8055160Cu;
constexpr uint32_t SCE_NP_TROPHY_ERROR_FILE = 0x8055160Eu;              // lock, read or save failed
constexpr uint32_t SCE_NP_TROPHY_ERROR_NO_GUEST_CALLER = 0x805516FFu;
constexpr uint32_t SCE_NP_TROPHY_ERROR_PLATINUM_CANNOT_UNLOCK = 0x80022914u;
constexpr uint32_t SCE_NP_TROPHY_ERROR_ALREADY_UNLOCKED = 0x80022915u;

// sceNpTus.
constexpr uint32_t SCE_NP_TUS_ERROR_NOT_INITIALIZED = 0x80022E01u;
constexpr uint32_t SCE_NP_TUS_ERROR_ALREADY_INITIALIZED = 0x80022E02u;
constexpr uint32_t SCE_NP_TUS_ERROR_INVALID_ARGUMENT = 0x80022E03u;  // slot, context or a range outside memory
constexpr uint32_t SCE_NP_TUS_ERROR_NO_RESOURCE = 0x80022E04u;       // no free context, no host memory
constexpr uint32_t SCE_NP_TUS_ERROR_NOT_FOUND = 0x80022E06u;         // the slot holds nothing

// sceNpUtil.
constexpr uint32_t SCE_NP_UTIL_ERROR_INVALID_ARGUMENT = 0x80022502u;  // null address
constexpr uint32_t SCE_NP_UTIL_ERROR_INVALID_ONLINE_ID = 0x80022505u;
// cellSaveData.
constexpr uint32_t CELL_SAVEDATA_ERROR_CBRESULT = 0x8002B401u;      // a callback failed or could not be made
constexpr uint32_t CELL_SAVEDATA_ERROR_ACCESS_ERROR = 0x8002B402u;  // a file failed to open, read or write
constexpr uint32_t CELL_SAVEDATA_ERROR_INTERNAL = 0x8002B403u;      // out of memory, no guest caller
constexpr uint32_t CELL_SAVEDATA_ERROR_PARAM = 0x8002B404u;         // bad argument
constexpr uint32_t CELL_SAVEDATA_ERROR_NODATA = 0x8002B40Bu;        // no data, nothing selected
// cellSysutil and its neighbours cellMsgDialog, cellUserInfo and cellDiscGame.
constexpr uint32_t CELL_MSGDIALOG_ERROR_BAR = 0x8002B001u;         // progress bar index above 1
constexpr uint32_t CELL_SYSUTIL_ERROR_VALUE = 0x8002B002u;         // null out address or size
constexpr uint32_t CELL_SYSUTIL_ERROR_SLOT = 0x8002B004u;          // callback slot above 3
constexpr uint32_t CELL_MSGDIALOG_ERROR_NOT_OPEN = 0x8002B010u;    // no dialog open
constexpr uint32_t CELL_USERINFO_ERROR_PARAM = 0x8002B203u;        // null address or size
constexpr uint32_t CELL_USERINFO_ERROR_NOUSER = 0x8002B204u;       // user id other than 1
constexpr uint32_t CELL_DISCGAME_ERROR_NOT_DISCBOOT = 0x8002BD02u; // not booted from the disc
// cellSpurs.
constexpr uint32_t CELL_SPURS_CORE_ERROR_INVAL = 0x80410702u;         // SPU count, workload id, port
constexpr uint32_t CELL_SPURS_CORE_ERROR_NOMEM = 0x80410704u;         // no free instance or workload, no thread
constexpr uint32_t CELL_SPURS_CORE_ERROR_SRCH = 0x80410705u;          // workload free or another instance's
constexpr uint32_t CELL_SPURS_CORE_ERROR_BUSY = 0x8041070Au;          // instance busy, port taken, module running
constexpr uint32_t CELL_SPURS_CORE_ERROR_STAT = 0x8041070Fu;          // unknown or finished instance
constexpr uint32_t CELL_SPURS_CORE_ERROR_NULL_POINTER = 0x80410711u;  // also memory the guest does not have
constexpr uint32_t CELL_SPURS_TASK_ERROR_AGAIN = 0x80410721u;         // queue full or empty, no free guard
constexpr uint32_t CELL_SPURS_TASK_ERROR_INVAL = 0x80410722u;         // queue or barrier shape, unknown guard, taskset
                                                                      // to release outside guest memory
constexpr uint32_t CELL_SPURS_TASK_ERROR_NOMEM = 0x80410724u;         // no free sync slot
constexpr uint32_t CELL_SPURS_TASK_ERROR_SRCH = 0x80410725u;          // no task with that id to join
constexpr uint32_t CELL_SPURS_TASK_ERROR_BUSY = 0x8041072Au;          // event-flag try-wait not satisfied
constexpr uint32_t CELL_SPURS_TASK_ERROR_STAT = 0x8041072Fu;          // no sync slot for a flag used early
constexpr uint32_t CELL_SPURS_TASK_ERROR_ALIGN = 0x80410730u;         // flag not 128-aligned
constexpr uint32_t CELL_SPURS_TASK_ERROR_NULL_POINTER = 0x80410731u;  // also memory the guest does not have
constexpr uint32_t CELL_SPURS_TASKSET_ERROR_INVAL = 0x80410902u;      // unsupported taskset size
constexpr uint32_t CELL_SPURS_TASKSET_ERROR_RANGE = 0x8041090Du;      // range outside guest memory; size 0
constexpr uint32_t CELL_SPURS_TASKSET_ERROR_ALIGN = 0x80410910u;      // misaligned attribute or exit-code block
constexpr uint32_t CELL_SPURS_TASKSET_ERROR_NULL_POINTER = 0x80410911u;  // null attribute or exit-code block
constexpr uint32_t CELL_SPURS_JOB_ERROR_NOSYS = 0x80410A03u;          // job queue: null pointer, unknown queue
constexpr uint32_t CELL_SPURS_JOB_ERROR_NOMEM = 0x80410A04u;          // no free job queue
constexpr uint32_t CELL_SPURS_JOB_ERROR_SRCH = 0x80410A05u;           // try-wait on a job never pushed
constexpr uint32_t CELL_SPURS_JOB_ERROR_NOENT = 0x80410A06u;          // wait on a job never pushed
constexpr uint32_t CELL_SPURS_JOB_ERROR_NOEXEC = 0x80410A07u;         // push into a queue of depth 0
// cellSync.
constexpr uint32_t CELL_SYNC_ERROR_INVAL = 0x80410102u;
constexpr uint32_t CELL_SYNC_ERROR_BUSY = 0x8041010Au;
constexpr uint32_t CELL_SYNC_ERROR_ALIGN = 0x80410110u;
constexpr uint32_t CELL_SYNC_ERROR_NULL_POINTER = 0x80410111u;  // also memory the guest does not have
constexpr uint32_t CELL_SYNC_ERROR_LFQ_FULL = 0x80410112u;
constexpr uint32_t CELL_SYNC_ERROR_LFQ_EMPTY = 0x80410113u;
// cellSync2.
constexpr uint32_t CELL_SYNC2_ERROR_INVAL = 0x80410142u;       // size or depth
constexpr uint32_t CELL_SYNC2_ERROR_BUSY = 0x8041014Au;
constexpr uint32_t CELL_SYNC2_ERROR_NO_MEMORY = 0x8041014Fu;   // host primitives not created
constexpr uint32_t CELL_SYNC2_ERROR_NULL_POINTER = 0x80410151u;
constexpr uint32_t CELL_SYNC2_ERROR_TIMEDOUT = 0x80410152u;
constexpr uint32_t CELL_SYNC2_ERROR_NOT_INITIALIZED = 0x80410153u;
constexpr uint32_t CELL_SYNC2_ERROR_QUEUE_FULL = 0x80410154u;
constexpr uint32_t CELL_SYNC2_ERROR_QUEUE_EMPTY = 0x80410155u;
// cellDaisy.
constexpr uint32_t CELL_DAISY_ERROR_INVAL = 0x80410B03u;    // bad argument, pipe or attribute
constexpr uint32_t CELL_DAISY_ERROR_NO_PIPE = 0x80410B04u;  // no free pipe, or no host memory
constexpr uint32_t CELL_DAISY_ERROR_FULL = 0x80410B05u;
constexpr uint32_t CELL_DAISY_ERROR_EMPTY = 0x80410B06u;
// cellFiberPpu.
constexpr uint32_t CELL_FIBER_ERROR_INVAL = 0x80760002u;    // unknown object, too small a stack
constexpr uint32_t CELL_FIBER_ERROR_NOMEM = 0x80760004u;
constexpr uint32_t CELL_FIBER_ERROR_PERM = 0x80760009u;     // only inside a fiber
constexpr uint32_t CELL_FIBER_ERROR_STAT = 0x8076000Fu;     // exists already, or runs
constexpr uint32_t CELL_FIBER_ERROR_ALIGN = 0x80760010u;
constexpr uint32_t CELL_FIBER_ERROR_NULL_POINTER = 0x80760011u;

// cellVoice.
constexpr uint32_t CELL_VOICE_ERROR_NOT_INIT = 0x80310801u;
constexpr uint32_t CELL_VOICE_ERROR_ALREADY_INIT = 0x80310802u;
constexpr uint32_t CELL_VOICE_ERROR_ARGUMENT_INVALID = 0x80310803u;
constexpr uint32_t CELL_VOICE_ERROR_PORT_INVALID = 0x80310804u;       // above 15 or closed
constexpr uint32_t CELL_VOICE_ERROR_RESOURCE_INSUFFICIENT = 0x80310805u;  // no free port

// sceNp (the NP manager) and sceNpBasic, which shares its codes.
constexpr uint32_t SCE_NP_ERROR_NOT_INITIALIZED = 0x8002aa01u;
constexpr uint32_t SCE_NP_ERROR_ALREADY_INITIALIZED = 0x8002aa02u;
constexpr uint32_t SCE_NP_ERROR_INVALID_ARGUMENT = 0x8002aa03u;  // a null or unwritable pointer
constexpr uint32_t SCE_NP_ERROR_OUT_OF_MEMORY = 0x8002aa04u;     // no free context
constexpr uint32_t SCE_NP_ERROR_UNAVAILABLE = 0x8002aa07u;       // nothing can be sent offline
constexpr uint32_t SCE_NP_ERROR_NOT_FOUND = 0x8002aa08u;         // no such entry
constexpr uint32_t SCE_NP_BASIC_ERROR_NO_EVENT = 0x8002a66au;

// sceNpMatching2.
constexpr uint32_t SCE_NP_MATCHING2_ERROR_NOT_INITIALIZED = 0x80022c01u;
constexpr uint32_t SCE_NP_MATCHING2_ERROR_ALREADY_INITIALIZED = 0x80022c02u;
constexpr uint32_t SCE_NP_MATCHING2_ERROR_INVALID_ARGUMENT = 0x80022c03u;  // null pointer, no room, too long
constexpr uint32_t SCE_NP_MATCHING2_ERROR_CONTEXT_MAX = 0x80022c04u;
constexpr uint32_t SCE_NP_MATCHING2_ERROR_NOT_STARTED = 0x80022c05u;       // also offline, or not offered
constexpr uint32_t SCE_NP_MATCHING2_ERROR_SEND_FAILED = 0x80022c06u;       // also the connection lost
constexpr uint32_t SCE_NP_MATCHING2_ERROR_CONTEXT_NOT_FOUND = 0x80022c07u;
constexpr uint32_t SCE_NP_MATCHING2_ERROR_NO_EVENT_DATA = 0x80022c08u;
constexpr uint32_t SCE_NP_MATCHING2_SERVER_ERROR = 0x80022b01u;            // other codes, malformed reply
constexpr uint32_t SCE_NP_MATCHING2_SERVER_ERROR_ROOM_FULL = 0x80022b07u;  // server code 4
constexpr uint32_t SCE_NP_MATCHING2_SERVER_ERROR_NO_ROOM = 0x80022b13u;    // server code 2
constexpr uint32_t SCE_NP_MATCHING2_SERVER_ERROR_NOT_MEMBER = 0x80022b19u; // server code 3

// sceNpScore.
constexpr uint32_t SCE_NP_SCORE_ERROR_ALREADY_INITIALIZED = 0x8002a101u;
constexpr uint32_t SCE_NP_SCORE_ERROR_NOT_INITIALIZED = 0x8002a102u;
constexpr uint32_t SCE_NP_SCORE_ERROR_INVALID_ID = 0x8002a106u;
constexpr uint32_t SCE_NP_SCORE_ERROR_ABORTED = 0x8002a10au;
constexpr uint32_t SCE_NP_SCORE_ERROR_SERVER = 0x8002a1a1u;  // no connection, error reply, timeout

// sceNpLookup.
constexpr uint32_t SCE_NP_LOOKUP_ERROR_INVALID_ID = 0x8002a106u;  // no such title context or transaction

// sceNpClans.
constexpr uint32_t SCE_NP_CLANS_ERROR_NOT_INITIALIZED = 0x80022301u;
constexpr uint32_t SCE_NP_CLANS_ERROR_ALREADY_INITIALIZED = 0x80022302u;
constexpr uint32_t SCE_NP_CLANS_ERROR_OFFLINE = 0x80022304u;

// sceNpCommerce2.
constexpr uint32_t SCE_NP_COMMERCE2_ERROR_INVALID_ARGUMENT = 0x80024402u;
constexpr uint32_t SCE_NP_COMMERCE2_ERROR_UNAVAILABLE = 0x80024410u;  // no store server, no free context
constexpr uint32_t SCE_NP_COMMERCE2_ERROR_OFFLINE = 0x80024304u;

// cellNet and cellNetCtl.
constexpr uint32_t CELL_NET_CTL_ERROR_NOT_INITIALIZED = 0x80130101u;  // also GetState while offline
constexpr uint32_t CELL_NET_CTL_ERROR_NOT_TERMINATED = 0x80130102u;   // already initialised
constexpr uint32_t CELL_NET_CTL_ERROR_HANDLER_MAX = 0x80130103u;      // no free handler; bad resolver, lookup failed
constexpr uint32_t CELL_NET_CTL_ERROR_ID_NOT_FOUND = 0x80130104u;     // handler not in use; no free resolver
constexpr uint32_t CELL_NET_CTL_ERROR_INVALID_ID = 0x80130105u;
constexpr uint32_t CELL_NET_CTL_ERROR_INVALID_CODE = 0x80130106u;
constexpr uint32_t CELL_NET_CTL_ERROR_INVALID_ADDR = 0x80130107u;

// cellHttp and cellHttpUtil.
constexpr uint32_t CELL_HTTP_ERROR_NOT_INITIALIZED = 0x80710101u;
constexpr uint32_t CELL_HTTP_ERROR_ALREADY_INITIALIZED = 0x80710102u;
constexpr uint32_t CELL_HTTP_ERROR_NO_MEMORY = 0x80710103u;        // no free client or transaction
constexpr uint32_t CELL_HTTP_ERROR_BAD_ID = 0x80710104u;           // id out of range or not in use
constexpr uint32_t CELL_HTTP_ERROR_NO_BUFFER = 0x80710105u;        // a required address is 0
constexpr uint32_t CELL_HTTP_ERROR_TOO_MANY = 0x80710106u;         // 16 headers; header pool too small
constexpr uint32_t CELL_HTTP_ERROR_NO_CONNECTION = 0x80710107u;
constexpr uint32_t CELL_HTTP_ERROR_SEND = 0x80710108u;
constexpr uint32_t CELL_HTTP_ERROR_RECV = 0x80710109u;
constexpr uint32_t CELL_HTTP_ERROR_ABORTED = 0x8071010Cu;
constexpr uint32_t CELL_HTTP_ERROR_NO_CONTENT_LENGTH = 0x80710017u;
constexpr uint32_t CELL_HTTP_UTIL_ERROR_NO_MEMORY = 0x80711001u;   // a required address is 0
constexpr uint32_t CELL_HTTP_UTIL_ERROR_NO_BUFFER = 0x80711003u;   // output too small, formatting failed
constexpr uint32_t CELL_HTTP_UTIL_ERROR_BAD_BASE64 = 0x80711004u;

// cellHttps.
constexpr uint32_t CELL_HTTPS_ERROR_NOT_INITIALIZED = 0x80711101u;
constexpr uint32_t CELL_HTTPS_ERROR_ALREADY_INITIALIZED = 0x80711102u;
constexpr uint32_t CELL_HTTPS_ERROR_BAD_SLOT = 0x80711103u;

// cellSsl.
constexpr uint32_t CELL_SSL_ERROR_NOT_INITIALIZED = 0x80720101u;
constexpr uint32_t CELL_SSL_ERROR_ALREADY_INITIALIZED = 0x80720102u;
constexpr uint32_t CELL_SSL_ERROR_INVALID = 0x80720103u;  // missing address or size

// cellRudp.
constexpr uint32_t CELL_RUDP_ERROR_NOT_INITIALIZED = 0x80770001u;
constexpr uint32_t CELL_RUDP_ERROR_ALREADY_INITIALIZED = 0x80770002u;
constexpr uint32_t CELL_RUDP_ERROR_INVALID_ARGUMENT = 0x80770003u;  // missing out address
constexpr uint32_t CELL_RUDP_ERROR_NO_CONTEXT = 0x80770004u;
constexpr uint32_t CELL_RUDP_ERROR_OFFLINE = 0x80770005u;
constexpr uint32_t CELL_RUDP_ERROR_INVALID_CONTEXT = 0x80770006u;

// The code as r3 of a context or lv2 handler: sign-extended to 64 bits.
constexpr int64_t cell_ctx_code(uint32_t code) { return (int64_t)(int32_t)code; }
// The code as the return value of a plain handler: zero-extended.
constexpr uint64_t cell_plain_code(uint32_t code) { return code; }
