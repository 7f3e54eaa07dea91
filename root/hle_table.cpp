// The firmware functions served by plain handlers, by library, and the
// table's context row. Written by tools/gen_hle_nids from
// tools/gen_hle_nids/hle_rows.txt: change the rows there and regenerate
// with `gen_hle_nids --all --out root/hle_table.cpp`.
#include "root/composition_root.h"
#include "runtime/core/hle_registry.h"

// The handlers, each defined in its library's file.
// cellAdec
uint64_t cellAdecQueryAttr(PS3_HLE_PARAMS);
// These declarations stand in for headers, so nothing checks them against the definitions at
// compile time. A differing parameter list shows up as a link error, but a differing return type
// does not, because C++ does not encode it in the symbol of a plain function. Keep both in step
// with the handler's own file.
uint64_t cellAdecOpen(PS3_HLE_PARAMS);
// Each declaration has one row in k_rows, in the same order, and the group's count there is the
// number of declarations here: cellAdec has 17 in both places.
uint64_t cellAdecClose(PS3_HLE_PARAMS);
uint64_t cellAdecStartSeq(PS3_HLE_PARAMS);
uint64_t cellAdecEndSeq(PS3_HLE_PARAMS);
uint64_t cellAdecDecodeAu(PS3_HLE_PARAMS);
uint64_t cellAdecGetPcm(PS3_HLE_PARAMS);
uint64_t cellAdecGetPcmItem(PS3_HLE_PARAMS);
// The Atrac3p and Celp8 handlers are registered under NIDs of their own (cellAdecOpen is
// 0xD00A6988, cellAdecAtrac3pOpen is 0x432D49C0), so changing the general entry in the table does
// not redirect the codec-specific one.
uint64_t cellAdecAtrac3pOpen(PS3_HLE_PARAMS);
uint64_t cellAdecAtrac3pClose(PS3_HLE_PARAMS);
uint64_t cellAdecAtrac3pDecode(PS3_HLE_PARAMS);
uint64_t cellAdecAtrac3pReset(PS3_HLE_PARAMS);
uint64_t cellAdecAtrac3pGetPcmInfo(PS3_HLE_PARAMS);
// Four entries against Atrac3p's five: the PCM information call has a row for Atrac3p alone.
uint64_t cellAdecCelp8Open(PS3_HLE_PARAMS);
uint64_t cellAdecCelp8Close(PS3_HLE_PARAMS);
uint64_t cellAdecCelp8Decode(PS3_HLE_PARAMS);
uint64_t cellAdecCelp8Reset(PS3_HLE_PARAMS);
// cellAtrac
uint64_t cellAtracSetDataAndGetMemSize(PS3_HLE_PARAMS);
uint64_t cellAtracCreateDecoder(PS3_HLE_PARAMS);
// The plain and the Ext creation calls are two rows, 0xFA293E88 and 0x2642D4CC, each with its own
// handler.
uint64_t cellAtracCreateDecoderExt(PS3_HLE_PARAMS);
uint64_t cellAtracDeleteDecoder(PS3_HLE_PARAMS);
uint64_t cellAtracDecode(PS3_HLE_PARAMS);
uint64_t cellAtracGetRemainFrame(PS3_HLE_PARAMS);
uint64_t cellAtracGetChannel(PS3_HLE_PARAMS);
uint64_t cellAtracGetMaxSample(PS3_HLE_PARAMS);
uint64_t cellAtracGetNextSample(PS3_HLE_PARAMS);
uint64_t cellAtracGetSoundInfo(PS3_HLE_PARAMS);
uint64_t cellAtracGetNextDecodePosition(PS3_HLE_PARAMS);
uint64_t cellAtracGetBitrate(PS3_HLE_PARAMS);
uint64_t cellAtracGetLoopInfo(PS3_HLE_PARAMS);
uint64_t cellAtracSetLoopNum(PS3_HLE_PARAMS);
uint64_t cellAtracResetPlayPosition(PS3_HLE_PARAMS);
// cellAudio
uint64_t hle_cellAudioHostStallBegin(PS3_HLE_PARAMS);
// The hle_ prefix belongs to the C++ symbol only. The row registers this one as
// "cellAudioHostStallEnd", so a search by the registered name has to drop the prefix.
uint64_t hle_cellAudioHostStallEnd(PS3_HLE_PARAMS);
uint64_t cellAudioInit(PS3_HLE_PARAMS);
// Kept apart from the host's cellAudioQuit(), which takes no arguments and which the composition
// root and the frame clock call directly at shutdown. The guest's call of that name arrives here.
uint64_t hle_cellAudioQuit(PS3_HLE_PARAMS);
uint64_t cellAudioPortOpen(PS3_HLE_PARAMS);
uint64_t cellAudioPortClose(PS3_HLE_PARAMS);
uint64_t cellAudioPortStart(PS3_HLE_PARAMS);
uint64_t cellAudioPortStop(PS3_HLE_PARAMS);
uint64_t cellAudioGetPortBlockTag(PS3_HLE_PARAMS);
uint64_t cellAudioGetPortTimestamp(PS3_HLE_PARAMS);
// Create, set and remove are three separate rows. The words NotifyEventQueue also occur in
// cellCamera's names, so search with the library's prefix.
uint64_t cellAudioCreateNotifyEventQueue(PS3_HLE_PARAMS);
uint64_t cellAudioSetNotifyEventQueue(PS3_HLE_PARAMS);
uint64_t cellAudioRemoveNotifyEventQueue(PS3_HLE_PARAMS);
uint64_t cellAudioGetPortConfig(PS3_HLE_PARAMS);
uint64_t cellAudioPortGetStatus(PS3_HLE_PARAMS);
uint64_t cellAudioSetPersonalDevice(PS3_HLE_PARAMS);
uint64_t cellAudioUnsetPersonalDevice(PS3_HLE_PARAMS);
// The cellAudioOut handlers are listed with cellAudio, with one exception: cellAudioOutConfigure
// belongs to the cellAvconfExt group below.
uint64_t cellAudioOutGetSoundAvailability(PS3_HLE_PARAMS);
// The trailing 2 makes a different function with its own NID, 0x2BEAC488 against 0xC01B4E7C; the
// two rows are never interchangeable.
uint64_t cellAudioOutGetSoundAvailability2(PS3_HLE_PARAMS);
uint64_t cellAudioOutGetDeviceInfo(PS3_HLE_PARAMS);
uint64_t cellAudioOutGetConfiguration(PS3_HLE_PARAMS);
uint64_t cellAudioOutGetState(PS3_HLE_PARAMS);
uint64_t cellAudioOutSetCopyControl(PS3_HLE_PARAMS);
uint64_t cellAudioOutGetNumberOfDevice(PS3_HLE_PARAMS);
// cellAvconfExt
uint64_t cellVideoOutGetGamma(PS3_HLE_PARAMS);
// The gamma pair is grouped with cellAvconfExt although its names begin with cellVideoOut. The
// other cellVideoOut handlers are near the end of the list.
uint64_t cellVideoOutSetGamma(PS3_HLE_PARAMS);
// Registered as "cellAvconfExt_display_gamma", without the prefix of the C++ symbol.
uint64_t hle_cellAvconfExt_display_gamma(PS3_HLE_PARAMS);
// The one cellAudioOut handler outside the cellAudio group; look for it here when changing that
// family.
uint64_t cellAudioOutConfigure(PS3_HLE_PARAMS);
// cellBGDL
uint64_t cellBgdlInit(PS3_HLE_PARAMS);
// The group's heading spells the library cellBGDL, while symbols and registered names use
// cellBgdl, which matters for a case-sensitive search.
uint64_t cellBgdlTerm(PS3_HLE_PARAMS);
uint64_t cellBgdlGetInfo(PS3_HLE_PARAMS);
uint64_t cellBgdlGetList(PS3_HLE_PARAMS);
uint64_t cellBgdlStartDownload(PS3_HLE_PARAMS);
uint64_t cellBgdlPauseDownload(PS3_HLE_PARAMS);
uint64_t cellBgdlResumeDownload(PS3_HLE_PARAMS);
uint64_t cellBgdlCancelDownload(PS3_HLE_PARAMS);
// cellCamera
uint64_t cellCameraInit(PS3_HLE_PARAMS);
uint64_t cellCameraEnd(PS3_HLE_PARAMS);
// OpenEx comes before Open, and k_rows keeps the same order. The order carries no meaning for the
// lookup key, since each row has its own NID.
uint64_t cellCameraOpenEx(PS3_HLE_PARAMS);
uint64_t cellCameraOpen(PS3_HLE_PARAMS);
uint64_t cellCameraGetBufferSize(PS3_HLE_PARAMS);
uint64_t cellCameraClose(PS3_HLE_PARAMS);
uint64_t cellCameraReset(PS3_HLE_PARAMS);
uint64_t cellCameraStart(PS3_HLE_PARAMS);
uint64_t cellCameraStop(PS3_HLE_PARAMS);
// Read and ReadEx have separate rows, 0x3845D39B and 0x21FC151F.
uint64_t cellCameraRead(PS3_HLE_PARAMS);
uint64_t cellCameraReadEx(PS3_HLE_PARAMS);
uint64_t cellCameraIsAvailable(PS3_HLE_PARAMS);
uint64_t cellCameraIsAttached(PS3_HLE_PARAMS);
uint64_t cellCameraIsOpen(PS3_HLE_PARAMS);
uint64_t cellCameraIsStarted(PS3_HLE_PARAMS);
uint64_t cellCameraGetType(PS3_HLE_PARAMS);
uint64_t cellCameraSetAttribute(PS3_HLE_PARAMS);
uint64_t cellCameraGetAttribute(PS3_HLE_PARAMS);
uint64_t cellCameraSetNotifyCallback(PS3_HLE_PARAMS);
uint64_t cellCameraRemoveNotifyCallback(PS3_HLE_PARAMS);
// The 2 is part of the name in both the set and the remove call. This table has no row for an
// unnumbered form, so the digit must not be dropped as if it were a revision mark.
uint64_t cellCameraSetNotifyEventQueue2(PS3_HLE_PARAMS);
uint64_t cellCameraRemoveNotifyEventQueue2(PS3_HLE_PARAMS);
// cellDaisy
uint64_t cellDaisyPipeAttributeInitialize(PS3_HLE_PARAMS);
uint64_t cellDaisyCreatePipe(PS3_HLE_PARAMS);
uint64_t cellDaisyDestroyPipe(PS3_HLE_PARAMS);
uint64_t cellDaisyPipePush(PS3_HLE_PARAMS);
// The try forms of push and pop are handlers of their own and not a flag on the plain ones, so a
// change in pipe behaviour has to be made for all four.
uint64_t cellDaisyPipeTryPush(PS3_HLE_PARAMS);
uint64_t cellDaisyPipePop(PS3_HLE_PARAMS);
uint64_t cellDaisyPipeTryPop(PS3_HLE_PARAMS);
uint64_t cellDaisyPipeGetCount(PS3_HLE_PARAMS);
uint64_t cellDaisyPipeGetFreeCount(PS3_HLE_PARAMS);
// cellDmux
uint64_t cellDmuxOpen(PS3_HLE_PARAMS);
uint64_t cellDmuxClose(PS3_HLE_PARAMS);
uint64_t cellDmuxEnableEs(PS3_HLE_PARAMS);
uint64_t cellDmuxDisableEs(PS3_HLE_PARAMS);
uint64_t cellDmuxSetStream(PS3_HLE_PARAMS);
uint64_t cellDmuxResetStream(PS3_HLE_PARAMS);
// A separate row from cellDmuxResetStream: 0xCCFF1284 against 0x5D345DE9.
uint64_t cellDmuxResetStreamAndWaitDone(PS3_HLE_PARAMS);
uint64_t cellDmuxGetAu(PS3_HLE_PARAMS);
// Get and peek are distinct rows, 0x42C716B5 and 0x2750C5E0, and releasing is a third.
uint64_t cellDmuxPeekAu(PS3_HLE_PARAMS);
uint64_t cellDmuxReleaseAu(PS3_HLE_PARAMS);
uint64_t cellDmuxFlushEs(PS3_HLE_PARAMS);
// cellFiber
uint64_t _cellFiberPpuInitialize(PS3_HLE_PARAMS);
// The leading underscore is part of the registered name here. The three underscored cellFiber
// entries have no plain counterpart in the table.
uint64_t _cellFiberPpuSchedulerAttributeInitialize(PS3_HLE_PARAMS);
uint64_t _cellFiberPpuAttributeInitialize(PS3_HLE_PARAMS);
// Not to be confused with _cellFiberPpuSchedulerAttributeInitialize above: this one names the
// scheduler, that one its attribute, and each has its own NID.
uint64_t cellFiberPpuInitializeScheduler(PS3_HLE_PARAMS);
uint64_t cellFiberPpuFinalizeScheduler(PS3_HLE_PARAMS);
uint64_t cellFiberPpuCreateFiber(PS3_HLE_PARAMS);
uint64_t cellFiberPpuRunFibers(PS3_HLE_PARAMS);
uint64_t cellFiberPpuWaitSignal(PS3_HLE_PARAMS);
uint64_t cellFiberPpuSendSignal(PS3_HLE_PARAMS);
uint64_t cellFiberPpuYield(PS3_HLE_PARAMS);
uint64_t cellFiberPpuExit(PS3_HLE_PARAMS);
uint64_t cellFiberPpuSelf(PS3_HLE_PARAMS);
uint64_t cellFiberPpuJoinFiber(PS3_HLE_PARAMS);
// cellFont
uint64_t cellFontInit(PS3_HLE_PARAMS);
// Both ways of initialising the library have a row: cellFontInit is 0x36AFFB85 and this one
// 0xF03DCC29.
uint64_t cellFontInitializeWithRevision(PS3_HLE_PARAMS);
uint64_t cellFontEnd(PS3_HLE_PARAMS);
uint64_t cellFontOpenFontFile(PS3_HLE_PARAMS);
uint64_t cellFontOpenFontMemory(PS3_HLE_PARAMS);
uint64_t cellFontOpenFontset(PS3_HLE_PARAMS);
uint64_t cellFontCloseFont(PS3_HLE_PARAMS);
uint64_t cellFontSetFontOpenMode(PS3_HLE_PARAMS);
uint64_t cellFontCreateRenderer(PS3_HLE_PARAMS);
uint64_t cellFontDestroyRenderer(PS3_HLE_PARAMS);
uint64_t cellFontBindRenderer(PS3_HLE_PARAMS);
uint64_t cellFontUnbindRenderer(PS3_HLE_PARAMS);
uint64_t cellFontSetScalePixel(PS3_HLE_PARAMS);
uint64_t cellFontSetEffectWeight(PS3_HLE_PARAMS);
uint64_t cellFontSetEffectSlant(PS3_HLE_PARAMS);
uint64_t cellFontGetHorizontalLayout(PS3_HLE_PARAMS);
uint64_t cellFontGetRenderCharGlyphMetrics(PS3_HLE_PARAMS);
// The vertical metrics call has its own NID, 0x700E6223, beside 0x2DA9FD9D for the call without
// the suffix.
uint64_t cellFontGetRenderCharGlyphMetricsVertical(PS3_HLE_PARAMS);
uint64_t cellFontRenderCharGlyphImage(PS3_HLE_PARAMS);
uint64_t cellFontSetupRenderScalePixel(PS3_HLE_PARAMS);
// From here the cellFontFT names begin. They are counted with cellFont, 20 plain entries and 11 FT
// ones making the 31 of its heading, and are separate from the four of cellFreeType below.
uint64_t cellFontFTInit(PS3_HLE_PARAMS);
uint64_t cellFontFTEnd(PS3_HLE_PARAMS);
uint64_t cellFontFTOpenFontFile(PS3_HLE_PARAMS);
uint64_t cellFontFTOpenFontMemory(PS3_HLE_PARAMS);
uint64_t cellFontFTCloseFont(PS3_HLE_PARAMS);
uint64_t cellFontFTSetFontSize(PS3_HLE_PARAMS);
uint64_t cellFontFTGetFontMetrics(PS3_HLE_PARAMS);
uint64_t cellFontFTGetGlyphMetrics(PS3_HLE_PARAMS);
uint64_t cellFontFTRenderGlyph(PS3_HLE_PARAMS);
uint64_t cellFontFTGetCharGlyphCode(PS3_HLE_PARAMS);
uint64_t cellFontFTGetKerning(PS3_HLE_PARAMS);
// cellFreeType
uint64_t cellFreeTypeInit(PS3_HLE_PARAMS);
// Four entries only; the calls that open fonts and render glyphs are all in the cellFont group.
uint64_t cellFreeTypeEnd(PS3_HLE_PARAMS);
uint64_t cellFreeTypeGetVersion(PS3_HLE_PARAMS);
uint64_t cellFreeTypeGetLibrary(PS3_HLE_PARAMS);
// cellFs
uint64_t hle_cellfs_set_root_path(PS3_HLE_PARAMS);
// The three path helpers are registered with a lower-case fs, as "cellfs_add_path_mapping" here,
// unlike the cellFs names that follow. Both the prefix and the letter case differ from what one
// would guess.
uint64_t hle_cellfs_add_path_mapping(PS3_HLE_PARAMS);
// The composition root gives the SPU workload code a different translator, sys_fs_translate_path,
// so a change to this handler alone does not reach that path.
uint64_t hle_cellfs_translate_path(PS3_HLE_PARAMS);
uint64_t cellFsOpen(PS3_HLE_PARAMS);
uint64_t cellFsClose(PS3_HLE_PARAMS);
uint64_t cellFsRead(PS3_HLE_PARAMS);
uint64_t cellFsWrite(PS3_HLE_PARAMS);
uint64_t cellFsLseek(PS3_HLE_PARAMS);
uint64_t cellFsFstat(PS3_HLE_PARAMS);
uint64_t cellFsStat(PS3_HLE_PARAMS);
// The path-named and the f-prefixed forms are two rows, as with Stat and Fstat above:
// cellFsTruncate is 0xC9DC3AC5 and cellFsFtruncate 0x0E2939E5.
uint64_t cellFsTruncate(PS3_HLE_PARAMS);
uint64_t cellFsFtruncate(PS3_HLE_PARAMS);
uint64_t cellFsGetBlockSize(PS3_HLE_PARAMS);
uint64_t cellFsGetFreeSize(PS3_HLE_PARAMS);
uint64_t cellFsChmod(PS3_HLE_PARAMS);
uint64_t cellFsOpendir(PS3_HLE_PARAMS);
uint64_t cellFsReaddir(PS3_HLE_PARAMS);
uint64_t cellFsClosedir(PS3_HLE_PARAMS);
uint64_t cellFsMkdir(PS3_HLE_PARAMS);
uint64_t cellFsRename(PS3_HLE_PARAMS);
uint64_t cellFsUnlink(PS3_HLE_PARAMS);
// Six cellFsUtil entries close the group. They are counted in its 27, together with the three path
// helpers and the 18 plain cellFs calls.
uint64_t cellFsUtilMkdirAll(PS3_HLE_PARAMS);
uint64_t cellFsUtilGetFileSize(PS3_HLE_PARAMS);
uint64_t cellFsUtilReadFile(PS3_HLE_PARAMS);
uint64_t cellFsUtilWriteFile(PS3_HLE_PARAMS);
uint64_t cellFsUtilCopyFile(PS3_HLE_PARAMS);
uint64_t cellFsUtilExists(PS3_HLE_PARAMS);
// cellGame
uint64_t hle_cellGame_set_title_id(PS3_HLE_PARAMS);
// The cellGame_ names with an underscore after the library are registered without the hle_ of
// their symbols, seven of them at the head of the group.
uint64_t hle_cellGame_set_title(PS3_HLE_PARAMS);
uint64_t hle_cellGame_get_title(PS3_HLE_PARAMS);
uint64_t hle_cellGame_set_content_path(PS3_HLE_PARAMS);
// The composition root calls the host's cellGame_init_from_paramsfo(path) for the PARAM.SFO at
// start-up. This is the handler form of the same name, with the common signature.
uint64_t hle_cellGame_init_from_paramsfo(PS3_HLE_PARAMS);
// The host's cellGame_get_title_id() returns a C string to the runner's title_id service. A
// handler returns a uint64_t, so the two cannot be one function.
uint64_t hle_cellGame_get_title_id(PS3_HLE_PARAMS);
uint64_t hle_cellGame_get_hdd_title_id(PS3_HLE_PARAMS);
uint64_t cellGameBootCheck(PS3_HLE_PARAMS);
uint64_t cellGameContentPermit(PS3_HLE_PARAMS);
uint64_t cellGameDataCheck(PS3_HLE_PARAMS);
// The 2 form precedes the plain one: 0xC9645C41 is cellGameDataCheckCreate2 and 0xE7951DEE
// cellGameDataCheckCreate. Check the digit before editing either row.
uint64_t cellGameDataCheckCreate2(PS3_HLE_PARAMS);
uint64_t cellGameDataCheckCreate(PS3_HLE_PARAMS);
// Listed with cellGame although its name begins with cellHddGame.
uint64_t cellHddGameCheck(PS3_HLE_PARAMS);
uint64_t cellGameSetParamString(PS3_HLE_PARAMS);
uint64_t cellGameGetParamInt(PS3_HLE_PARAMS);
uint64_t cellGameGetParamString(PS3_HLE_PARAMS);
uint64_t cellGameCreateGameData(PS3_HLE_PARAMS);
uint64_t cellGameDeleteGameData(PS3_HLE_PARAMS);
uint64_t cellGameGetSizeKB(PS3_HLE_PARAMS);
uint64_t cellGameGetLocalWebContentPath(PS3_HLE_PARAMS);
uint64_t cellGameContentErrorDialog(PS3_HLE_PARAMS);
// The set and get calls for the exit parameter are two rows, followed by the exit call itself.
uint64_t cellGameSetExitParam(PS3_HLE_PARAMS);
uint64_t cellGameGetExitParam(PS3_HLE_PARAMS);
uint64_t cellGameExitToShelf(PS3_HLE_PARAMS);
uint64_t cellGameGetBootGameInfo(PS3_HLE_PARAMS);
// Eight recording entries share this group; they are part of cellGame's 33.
uint64_t cellGameRecordingInit(PS3_HLE_PARAMS);
uint64_t cellGameRecordingEnd(PS3_HLE_PARAMS);
uint64_t cellGameRecordingStart(PS3_HLE_PARAMS);
uint64_t cellGameRecordingStop(PS3_HLE_PARAMS);
uint64_t cellGameRecordingPause(PS3_HLE_PARAMS);
uint64_t cellGameRecordingResume(PS3_HLE_PARAMS);
uint64_t cellGameRecordingIsRecording(PS3_HLE_PARAMS);
uint64_t cellGameRecordingGetDuration(PS3_HLE_PARAMS);
// cellGcmSys
uint64_t hle_cellGcm_flip_request_count(PS3_HLE_PARAMS);
// The frame clock calls the host's cellGcm_take_flip_pending() directly. This handler has the
// registered name "cellGcm_take_flip_pending", so the two forms must agree on what they consume if
// one is changed.
uint64_t hle_cellGcm_take_flip_pending(PS3_HLE_PARAMS);
uint64_t cellGcmInit(PS3_HLE_PARAMS);
// Registered as "cellGcmSetupContext".
uint64_t hle_cellGcmSetupContext(PS3_HLE_PARAMS);
uint64_t cellGcmGetConfiguration(PS3_HLE_PARAMS);
uint64_t cellGcmGetControlRegister(PS3_HLE_PARAMS);
uint64_t cellGcmGetCurrentField(PS3_HLE_PARAMS);
uint64_t cellGcmSetFlipMode(PS3_HLE_PARAMS);
uint64_t cellGcmSetWaitFlip(PS3_HLE_PARAMS);
// A row of its own, 0xDF6476BD, beside 0x983FB9AA for the plain wait.
uint64_t cellGcmSetWaitFlipUnsafe(PS3_HLE_PARAMS);
uint64_t cellGcmResetFlipStatus(PS3_HLE_PARAMS);
uint64_t cellGcmGetFlipStatus(PS3_HLE_PARAMS);
uint64_t cellGcm_request_tick(PS3_HLE_PARAMS);
// The frame clock's tick_vblank hook calls the host's cellGcmTickVBlank(); the prefix keeps this
// handler's symbol apart from it.
uint64_t hle_cellGcmTickVBlank(PS3_HLE_PARAMS);
// As with the vblank tick, the host form is called by the frame clock and this one is what the row
// points to.
uint64_t hle_cellGcmTickFlip(PS3_HLE_PARAMS);
// Differs from the unsynced take above in both name and NID, and its symbol has no hle_ prefix, so
// the two are found by different searches.
uint64_t cellGcm_take_flip_pending_synced(PS3_HLE_PARAMS);
// Registered under its own symbol's name. The matching wait, just below, does have the prefix.
uint64_t cellGcm_fifo_kick_event(PS3_HLE_PARAMS);
// The host form takes a time in milliseconds from the frame clock's fifo_kick_wait hook. The
// handler has the common signature instead.
uint64_t hle_cellGcm_fifo_kick_wait(PS3_HLE_PARAMS);
// The frame clock turns the host form's result into 1 or 0 before using it; a handler returns a
// uint64_t.
uint64_t hle_cellGcm_fifo_has_commands(PS3_HLE_PARAMS);
uint64_t hle_cellGcm_ref_on_poll(PS3_HLE_PARAMS);
// The plain and the sync forms of FIFO processing each exist twice, as a host function for the
// frame clock and as a handler here.
uint64_t hle_cellGcm_rsx_process_fifo(PS3_HLE_PARAMS);
uint64_t hle_cellGcm_rsx_process_fifo_sync(PS3_HLE_PARAMS);
uint64_t hle_cellGcm_fifo_recycle(PS3_HLE_PARAMS);
// Registered under exactly this name. It keeps its underscores, which are part of the string and
// not a naming slip to tidy.
uint64_t cellGcm_replay_display_buffers_to_engine(PS3_HLE_PARAMS);
uint64_t cellGcmSetDisplayBuffer(PS3_HLE_PARAMS);
uint64_t cellGcmOffsetIsDisplay(PS3_HLE_PARAMS);
uint64_t cellGcm_display_buffer_count(PS3_HLE_PARAMS);
// Several flip calls have near-identical names. This one is 0x5C770579, cellGcmSetFlip is
// 0xDC09357E, and the underscored _cellGcmSetFlipCommand further down is 0x21397818.
uint64_t cellGcmSetFlipCommand(PS3_HLE_PARAMS);
uint64_t cellGcmSetFlip(PS3_HLE_PARAMS);
// The same name exists again with a leading underscore, as a separate symbol and row (0x2B827690
// here, 0xD8F88E1A there).
uint64_t cellGcmSetFlipCommandWithWaitLabel(PS3_HLE_PARAMS);
uint64_t cellGcmSetPrepareFlip(PS3_HLE_PARAMS);
uint64_t cellGcmGetDisplayBufferByFlipIndex(PS3_HLE_PARAMS);
uint64_t cellGcmGetCurrentDisplayBufferId(PS3_HLE_PARAMS);
// cellResc has a handler setter of the same ending, cellRescSetFlipHandler, with its own row. The
// library prefix tells them apart.
uint64_t cellGcmSetFlipHandler(PS3_HLE_PARAMS);
uint64_t cellGcmSetVBlankHandler(PS3_HLE_PARAMS);
uint64_t cellGcmSetSecondVHandler(PS3_HLE_PARAMS);
uint64_t cellGcmSetUserHandler(PS3_HLE_PARAMS);
uint64_t cellGcmGetLastFlipTime(PS3_HLE_PARAMS);
uint64_t cellGcmGetOffsetTable(PS3_HLE_PARAMS);
uint64_t cellGcmAddressToOffset(PS3_HLE_PARAMS);
uint64_t cellGcmMapMainMemory(PS3_HLE_PARAMS);
// Mapping has a form with flags and one without, 0x626E8518 and 0x63441CB4, each with its own
// handler.
uint64_t cellGcmMapEaIoAddress(PS3_HLE_PARAMS);
uint64_t cellGcmMapEaIoAddressWithFlags(PS3_HLE_PARAMS);
// Unmapping is split by name as well: this is cellGcmUnmapEaIoAddress, and the one without Ea
// follows with a different NID.
uint64_t cellGcmUnmapEaIoAddress(PS3_HLE_PARAMS);
uint64_t cellGcmUnmapIoAddress(PS3_HLE_PARAMS);
uint64_t cellGcmIoOffsetToAddress(PS3_HLE_PARAMS);
// The three Resolve handlers are registered without their hle_ prefix and differ only in the last
// word: Offset, IO and Located.
uint64_t hle_cellGcmResolveOffset(PS3_HLE_PARAMS);
uint64_t hle_cellGcmResolveIO(PS3_HLE_PARAMS);
uint64_t hle_cellGcmResolveLocated(PS3_HLE_PARAMS);
uint64_t cellGcmGetLabelAddress(PS3_HLE_PARAMS);
uint64_t cellGcmGetReportDataAddress(PS3_HLE_PARAMS);
uint64_t cellGcmGetReport(PS3_HLE_PARAMS);
uint64_t cellGcmGetTimeStamp(PS3_HLE_PARAMS);
uint64_t cellGcmSetTile(PS3_HLE_PARAMS);
uint64_t cellGcmSetZcull(PS3_HLE_PARAMS);
// Bind and unbind exist for tiles and for Zcull, which makes four rows; the names differ in few
// letters.
uint64_t cellGcmBindTile(PS3_HLE_PARAMS);
uint64_t cellGcmBindZcull(PS3_HLE_PARAMS);
uint64_t cellGcmUnbindTile(PS3_HLE_PARAMS);
uint64_t cellGcmUnbindZcull(PS3_HLE_PARAMS);
uint64_t cellGcmGetTiledPitchSize(PS3_HLE_PARAMS);
uint64_t cellGcmSetDebugOutputLevel(PS3_HLE_PARAMS);
uint64_t cellGcmGetNotifyDataAddress(PS3_HLE_PARAMS);
// The Location form of cellGcmGetTimeStamp, registered separately as 0x2AD4951B.
uint64_t cellGcmGetTimeStampLocation(PS3_HLE_PARAMS);
// Not the same row as cellGcmSetTile: 0xBD100DBC here, 0xD0B1D189 there.
uint64_t cellGcmSetTileInfo(PS3_HLE_PARAMS);
uint64_t cellGcmSetDefaultFifoSize(PS3_HLE_PARAMS);
// The underscore is part of the guest-visible name. Removing it would clash with
// cellGcmSetFlipCommand, which is declared above.
uint64_t _cellGcmSetFlipCommand(PS3_HLE_PARAMS);
uint64_t _cellGcmSetFlipCommandWithWaitLabel(PS3_HLE_PARAMS);
// This row is the plain handler. The composition root also passes a hook, gcm_callback, that calls
// cellGcm_register_callback at a time the system library chooses, so the table is not the only
// registration to look at.
uint64_t cellGcmCallback(PS3_HLE_PARAMS);
uint64_t cellGcmMapLocalMemory(PS3_HLE_PARAMS);
uint64_t cellGcmTerminate(PS3_HLE_PARAMS);
uint64_t cellGcmGetMaxIoMapSize(PS3_HLE_PARAMS);
uint64_t cellGcmReserveIoMapSize(PS3_HLE_PARAMS);
uint64_t cellGcmUnreserveIoMapSize(PS3_HLE_PARAMS);
uint64_t cellGcmGetVBlankCount(PS3_HLE_PARAMS);
uint64_t cellGcmGetTileInfo(PS3_HLE_PARAMS);
uint64_t cellGcmGetZcullInfo(PS3_HLE_PARAMS);
uint64_t cellGcmGetDisplayInfo(PS3_HLE_PARAMS);
uint64_t cellGcmInitDefaultFifoMode(PS3_HLE_PARAMS);
uint64_t cellGcmSetDefaultCommandBuffer(PS3_HLE_PARAMS);
uint64_t cellGcmDumpGraphicsError(PS3_HLE_PARAMS);
uint64_t cellGcmGetDefaultCommandWordSize(PS3_HLE_PARAMS);
uint64_t cellGcmGetDefaultSegmentWordSize(PS3_HLE_PARAMS);
uint64_t cellGcmSetFlipImmediate(PS3_HLE_PARAMS);
uint64_t cellGcmSetFlipStatus(PS3_HLE_PARAMS);
uint64_t cellGcmSetGraphicsHandler(PS3_HLE_PARAMS);
uint64_t cellGcmSetQueueHandler(PS3_HLE_PARAMS);
uint64_t cellGcmSetSecondVFrequency(PS3_HLE_PARAMS);
uint64_t cellGcmSetVBlankFrequency(PS3_HLE_PARAMS);
uint64_t cellGcmSetUserCommand(PS3_HLE_PARAMS);
uint64_t cellGcmQueueUserCommand(PS3_HLE_PARAMS);
uint64_t cellGcmSetInvalidateTile(PS3_HLE_PARAMS);
uint64_t cellGcmSortRemapEaIoAddress(PS3_HLE_PARAMS);
// Two names that are easy to swap: this one has Address and Location (0x8572BCE2), the next has
// only Location (0xA6B180AC).
uint64_t cellGcmGetReportDataAddressLocation(PS3_HLE_PARAMS);
uint64_t cellGcmGetReportDataLocation(PS3_HLE_PARAMS);
// The entries with syscall in their names are registered through this table like any other
// handler. The kernel's own table is filled elsewhere, by lv2_init_syscalls and the fs and rsx
// hooks.
uint64_t hle_cellGcm_syscall_bringup(PS3_HLE_PARAMS);
// The only one of the last five entries whose symbol has no hle_ prefix; its registered name is
// the symbol unchanged.
uint64_t cellGcm_control_guest_addr(PS3_HLE_PARAMS);
// iomap and iounmap are separate rows, 0xB362F22F and 0xCFF1548E.
uint64_t hle_cellGcm_syscall_iomap(PS3_HLE_PARAMS);
uint64_t hle_cellGcm_syscall_iounmap(PS3_HLE_PARAMS);
uint64_t hle_cellGcm_syscall_set_fifo(PS3_HLE_PARAMS);
// cellGem
uint64_t cellGemInit(PS3_HLE_PARAMS);
uint64_t cellGemEnd(PS3_HLE_PARAMS);
uint64_t cellGemGetInfo(PS3_HLE_PARAMS);
uint64_t cellGemGetState(PS3_HLE_PARAMS);
uint64_t cellGemIsTrackableHue(PS3_HLE_PARAMS);
uint64_t cellGemGetHue(PS3_HLE_PARAMS);
uint64_t cellGemTrackHues(PS3_HLE_PARAMS);
uint64_t cellGemCalibrate(PS3_HLE_PARAMS);
uint64_t cellGemGetStatusFlags(PS3_HLE_PARAMS);
// An update is split into a start and a finish call, each with its own row, so neither handler
// alone covers the pair.
uint64_t cellGemUpdateStart(PS3_HLE_PARAMS);
uint64_t cellGemUpdateFinish(PS3_HLE_PARAMS);
uint64_t cellGemReset(PS3_HLE_PARAMS);
uint64_t cellGemEnableMagnetometer(PS3_HLE_PARAMS);
uint64_t cellGemEnableCameraPitchAngleCorrection(PS3_HLE_PARAMS);
uint64_t cellGemGetMemorySize(PS3_HLE_PARAMS);
// cellGifDec
uint64_t cellGifDecCreate(PS3_HLE_PARAMS);
// Two pairs frame the decoder: create and destroy, then open and close. All four are separate
// rows. The same seven endings recur in cellJpgDec and cellPngDec, so a change of shape here
// probably concerns those as well.
uint64_t cellGifDecDestroy(PS3_HLE_PARAMS);
uint64_t cellGifDecOpen(PS3_HLE_PARAMS);
uint64_t cellGifDecReadHeader(PS3_HLE_PARAMS);
uint64_t cellGifDecSetParameter(PS3_HLE_PARAMS);
uint64_t cellGifDecDecodeData(PS3_HLE_PARAMS);
uint64_t cellGifDecClose(PS3_HLE_PARAMS);
// cellHttp
uint64_t cellHttpInit(PS3_HLE_PARAMS);
uint64_t cellHttpEnd(PS3_HLE_PARAMS);
uint64_t cellHttpCreateClient(PS3_HLE_PARAMS);
uint64_t cellHttpDestroyClient(PS3_HLE_PARAMS);
uint64_t cellHttpCreateTransaction(PS3_HLE_PARAMS);
uint64_t cellHttpDestroyTransaction(PS3_HLE_PARAMS);
uint64_t cellHttpSendRequest(PS3_HLE_PARAMS);
uint64_t cellHttpRecvResponse(PS3_HLE_PARAMS);
uint64_t cellHttpResponseGetStatusCode(PS3_HLE_PARAMS);
// The table serves two word orders: cellHttpResponseGetContentLength, and
// cellHttpGetResponseContentLength two lines down. They have different NIDs, 0x464FF889 and
// 0x9AD247F7, and different handlers.
uint64_t cellHttpResponseGetContentLength(PS3_HLE_PARAMS);
uint64_t cellHttpResponseGetAllHeaders(PS3_HLE_PARAMS);
uint64_t cellHttpGetResponseContentLength(PS3_HLE_PARAMS);
// The short counterpart of cellHttpResponseGetStatusCode; both names have rows, 0x1428E708 and
// 0x10D0D7FC.
uint64_t cellHttpGetStatusCode(PS3_HLE_PARAMS);
// Four timeouts, for resolving, connecting, sending and receiving, each set through its own row.
uint64_t cellHttpSetResolveTimeOut(PS3_HLE_PARAMS);
uint64_t cellHttpSetConnectTimeOut(PS3_HLE_PARAMS);
uint64_t cellHttpSetSendTimeOut(PS3_HLE_PARAMS);
uint64_t cellHttpSetRecvTimeOut(PS3_HLE_PARAMS);
uint64_t cellHttpSetRequestContentLength(PS3_HLE_PARAMS);
uint64_t cellHttpAddRequestHeader(PS3_HLE_PARAMS);
uint64_t cellHttpAbortTransaction(PS3_HLE_PARAMS);
// The cellHttpUtil names begin here, seven of them. They are counted in cellHttp's 27.
uint64_t cellHttpUtilParseUri(PS3_HLE_PARAMS);
uint64_t cellHttpUtilBuildUri(PS3_HLE_PARAMS);
uint64_t cellHttpUtilEscapeUri(PS3_HLE_PARAMS);
uint64_t cellHttpUtilUnescapeUri(PS3_HLE_PARAMS);
uint64_t cellHttpUtilFormUrlEncode(PS3_HLE_PARAMS);
uint64_t cellHttpUtilBase64Encode(PS3_HLE_PARAMS);
uint64_t cellHttpUtilBase64Decode(PS3_HLE_PARAMS);
// cellHttps
uint64_t cellHttpsInit(PS3_HLE_PARAMS);
// A library of its own with seven rows. Its names share a prefix with cellHttp, so a search for
// cellHttp finds both groups.
uint64_t cellHttpsEnd(PS3_HLE_PARAMS);
uint64_t cellHttpsSetCACert(PS3_HLE_PARAMS);
uint64_t cellHttpsSetClientCert(PS3_HLE_PARAMS);
uint64_t cellHttpsClearCerts(PS3_HLE_PARAMS);
uint64_t cellHttpsSetVerifyLevel(PS3_HLE_PARAMS);
uint64_t cellHttpsGetCertInfo(PS3_HLE_PARAMS);
// cellImeJp
uint64_t cellImeJpOpen(PS3_HLE_PARAMS);
uint64_t cellImeJpClose(PS3_HLE_PARAMS);
uint64_t cellImeJpReset(PS3_HLE_PARAMS);
uint64_t cellImeJpSetInputMode(PS3_HLE_PARAMS);
uint64_t cellImeJpGetInputMode(PS3_HLE_PARAMS);
uint64_t cellImeJpAddChar(PS3_HLE_PARAMS);
uint64_t cellImeJpBackspace(PS3_HLE_PARAMS);
uint64_t cellImeJpConfirm(PS3_HLE_PARAMS);
// The input string and the converted string are read through two rows, 0x5CC1C767 and 0x891908F3.
uint64_t cellImeJpGetInputString(PS3_HLE_PARAMS);
uint64_t cellImeJpGetConvertedString(PS3_HLE_PARAMS);
// cellJpgDec and cellJpgEnc
uint64_t cellJpgDecCreate(PS3_HLE_PARAMS);
uint64_t cellJpgDecDestroy(PS3_HLE_PARAMS);
uint64_t cellJpgDecOpen(PS3_HLE_PARAMS);
uint64_t cellJpgDecReadHeader(PS3_HLE_PARAMS);
uint64_t cellJpgDecSetParameter(PS3_HLE_PARAMS);
uint64_t cellJpgDecDecodeData(PS3_HLE_PARAMS);
uint64_t cellJpgDecClose(PS3_HLE_PARAMS);
// The encoder half starts here. The heading counts both halves: seven decoder rows and five
// encoder rows make 12, as in the cellPngDec and cellPngEnc group.
uint64_t cellJpgEncQueryAttr(PS3_HLE_PARAMS);
uint64_t cellJpgEncCreate(PS3_HLE_PARAMS);
uint64_t cellJpgEncDestroy(PS3_HLE_PARAMS);
uint64_t cellJpgEncEncode(PS3_HLE_PARAMS);
uint64_t cellJpgEncReset(PS3_HLE_PARAMS);
// cellKb
uint64_t hle_cellKb_keyEvent(PS3_HLE_PARAMS);
// The keyEvent handler above it is registered as "cellKb_keyEvent"; from here on symbols and
// registered names are the same.
uint64_t cellKbInit(PS3_HLE_PARAMS);
uint64_t cellKbEnd(PS3_HLE_PARAMS);
uint64_t cellKbGetData(PS3_HLE_PARAMS);
uint64_t cellKbGetInfo(PS3_HLE_PARAMS);
uint64_t cellKbSetReadMode(PS3_HLE_PARAMS);
uint64_t cellKbSetCodeType(PS3_HLE_PARAMS);
uint64_t cellKbClearBuf(PS3_HLE_PARAMS);
// cellKey2char
uint64_t cellKey2CharOpen(PS3_HLE_PARAMS);
// Symbols and registered names write Char with a capital, unlike the group's heading.
uint64_t cellKey2CharClose(PS3_HLE_PARAMS);
uint64_t cellKey2CharKeyCodeToChar(PS3_HLE_PARAMS);
uint64_t cellKey2CharSetMode(PS3_HLE_PARAMS);
uint64_t cellKey2CharGetMode(PS3_HLE_PARAMS);
// cellMic
uint64_t cellMicInit(PS3_HLE_PARAMS);
uint64_t cellMicEnd(PS3_HLE_PARAMS);
uint64_t cellMicOpen(PS3_HLE_PARAMS);
uint64_t cellMicClose(PS3_HLE_PARAMS);
uint64_t cellMicStart(PS3_HLE_PARAMS);
uint64_t cellMicStop(PS3_HLE_PARAMS);
uint64_t cellMicRead(PS3_HLE_PARAMS);
uint64_t cellMicGetDeviceAttr(PS3_HLE_PARAMS);
uint64_t cellMicIsAttached(PS3_HLE_PARAMS);
uint64_t cellMicIsOpen(PS3_HLE_PARAMS);
uint64_t cellMicGetType(PS3_HLE_PARAMS);
// Callback setters exist in several libraries under similar endings; this row, 0x1D9D8963,
// concerns cellMic alone.
uint64_t cellMicSetNotifyCallback(PS3_HLE_PARAMS);
uint64_t cellMicGetSignalState(PS3_HLE_PARAMS);
uint64_t cellMicSetSignalAttr(PS3_HLE_PARAMS);
uint64_t cellMicGetDeviceGUID(PS3_HLE_PARAMS);
// cellMouse
uint64_t hle_cellMouse_moveEvent(PS3_HLE_PARAMS);
// One of three event handlers for movement, buttons and the wheel. Each is registered without its
// hle_ prefix.
uint64_t hle_cellMouse_buttonEvent(PS3_HLE_PARAMS);
uint64_t hle_cellMouse_wheelEvent(PS3_HLE_PARAMS);
uint64_t cellMouseInit(PS3_HLE_PARAMS);
uint64_t cellMouseEnd(PS3_HLE_PARAMS);
uint64_t cellMouseGetData(PS3_HLE_PARAMS);
// A separate row from cellMouseGetData: 0x6BD131F0 against 0x3138E632.
uint64_t cellMouseGetDataList(PS3_HLE_PARAMS);
uint64_t cellMouseGetInfo(PS3_HLE_PARAMS);
uint64_t cellMouseSetTabletMode(PS3_HLE_PARAMS);
uint64_t cellMouseClearBuf(PS3_HLE_PARAMS);
// cellMsgDialog
uint64_t cellMsgDialogOpen2(PS3_HLE_PARAMS);
// The unnumbered open call, 0xF81ECA25. cellMsgDialogOpen2 above it is 0x7603D3DB, with a handler
// of its own.
uint64_t cellMsgDialogOpen(PS3_HLE_PARAMS);
uint64_t cellMsgDialogClose(PS3_HLE_PARAMS);
// Abort and close are two rows, so a change to how a dialog ends may be needed in both handlers.
uint64_t cellMsgDialogAbort(PS3_HLE_PARAMS);
uint64_t cellMsgDialogProgressBarSetMsg(PS3_HLE_PARAMS);
uint64_t cellMsgDialogProgressBarReset(PS3_HLE_PARAMS);
uint64_t cellMsgDialogProgressBarInc(PS3_HLE_PARAMS);
// Registered as "cellMsgDialog_tick".
uint64_t hle_cellMsgDialog_tick(PS3_HLE_PARAMS);
// cellMusic
uint64_t cellMusicDecodeInit(PS3_HLE_PARAMS);
// The first decode family ends with Finish, while the numbered one below ends with Finalize. The
// names cannot be converted by adding the digit alone.
uint64_t cellMusicDecodeFinish(PS3_HLE_PARAMS);
uint64_t cellMusicDecodeSetDecodeCommand(PS3_HLE_PARAMS);
uint64_t cellMusicDecodeGetDecodeStatus(PS3_HLE_PARAMS);
uint64_t cellMusicDecodeRead(PS3_HLE_PARAMS);
uint64_t cellMusicDecodeGetSelectionContext(PS3_HLE_PARAMS);
uint64_t cellMusicDecodeSetSelectionContext(PS3_HLE_PARAMS);
// The numbered family begins here. It has eight entries against the first one's seven, the extra
// one being cellMusicDecode2GetInfo.
uint64_t cellMusicDecode2Init(PS3_HLE_PARAMS);
uint64_t cellMusicDecode2Finalize(PS3_HLE_PARAMS);
uint64_t cellMusicDecode2SetDecodeCommand(PS3_HLE_PARAMS);
uint64_t cellMusicDecode2GetDecodeStatus(PS3_HLE_PARAMS);
uint64_t cellMusicDecode2Read(PS3_HLE_PARAMS);
uint64_t cellMusicDecode2GetInfo(PS3_HLE_PARAMS);
uint64_t cellMusicDecode2GetSelectionContext(PS3_HLE_PARAMS);
uint64_t cellMusicDecode2SetSelectionContext(PS3_HLE_PARAMS);
// Four export entries complete the group: 7 + 8 + 4 gives its 19 rows.
uint64_t cellMusicExportInit(PS3_HLE_PARAMS);
uint64_t cellMusicExportEnd(PS3_HLE_PARAMS);
uint64_t cellMusicExportStart(PS3_HLE_PARAMS);
uint64_t cellMusicExportGetProgress(PS3_HLE_PARAMS);
// cellNetCtl
uint64_t cellNetInitialize(PS3_HLE_PARAMS);
// The six cellNet entries, from cellNetInitialize to cellNetResolverPollDNS, are grouped with
// cellNetCtl although their names lack Ctl.
uint64_t cellNetFinalize(PS3_HLE_PARAMS);
uint64_t cellNetResolverCreate(PS3_HLE_PARAMS);
uint64_t cellNetResolverDestroy(PS3_HLE_PARAMS);
// The spelling Asyn is part of the registered string and of the symbol. Correcting it in one place
// only would break the link or change the name that is registered.
uint64_t cellNetResolverStartAsynDNS(PS3_HLE_PARAMS);
uint64_t cellNetResolverPollDNS(PS3_HLE_PARAMS);
uint64_t cellNetCtlInit(PS3_HLE_PARAMS);
uint64_t cellNetCtlTerm(PS3_HLE_PARAMS);
uint64_t cellNetCtlGetState(PS3_HLE_PARAMS);
uint64_t cellNetCtlGetInfo(PS3_HLE_PARAMS);
uint64_t cellNetCtlGetNatInfo(PS3_HLE_PARAMS);
uint64_t cellNetCtlAddHandler(PS3_HLE_PARAMS);
uint64_t cellNetCtlDelHandler(PS3_HLE_PARAMS);
// Loading, aborting and unloading the dialog are three rows, each ending in Async.
uint64_t cellNetCtlNetStartDialogLoadAsync(PS3_HLE_PARAMS);
uint64_t cellNetCtlNetStartDialogAbortAsync(PS3_HLE_PARAMS);
uint64_t cellNetCtlNetStartDialogUnloadAsync(PS3_HLE_PARAMS);
// cellOskDialog
uint64_t hle_cellOskDialogSetDefaultResponse(PS3_HLE_PARAMS);
// The entry before this one shares its base name with the host's
// cellOskDialogSetDefaultResponse(text), which the runner's set_osk_default service calls; only
// the handler has the hle_ prefix.
uint64_t cellOskDialogInit(PS3_HLE_PARAMS);
uint64_t cellOskDialogEnd(PS3_HLE_PARAMS);
uint64_t cellOskDialogLoadAsync(PS3_HLE_PARAMS);
uint64_t cellOskDialogUnloadAsync(PS3_HLE_PARAMS);
uint64_t cellOskDialogGetSize(PS3_HLE_PARAMS);
uint64_t cellOskDialogAbort(PS3_HLE_PARAMS);
// The initial device and the initial key layout are set through separate rows, as are the layout
// mode and the separate-window option.
uint64_t cellOskDialogSetInitialInputDevice(PS3_HLE_PARAMS);
uint64_t cellOskDialogSetInitialKeyLayout(PS3_HLE_PARAMS);
uint64_t cellOskDialogSetLayoutMode(PS3_HLE_PARAMS);
uint64_t cellOskDialogSetSeparateWindowOption(PS3_HLE_PARAMS);
uint64_t cellOskDialogGetInputText(PS3_HLE_PARAMS);
// cellOvis
uint64_t cellOvisInit(PS3_HLE_PARAMS);
uint64_t cellOvisTerm(PS3_HLE_PARAMS);
uint64_t cellOvisGetOverlayTableSize(PS3_HLE_PARAMS);
uint64_t cellOvisCreateOverlay(PS3_HLE_PARAMS);
uint64_t cellOvisDestroyOverlay(PS3_HLE_PARAMS);
uint64_t cellOvisInvalidateOverlay(PS3_HLE_PARAMS);
// cellPad
uint64_t cellPadInit(PS3_HLE_PARAMS);
uint64_t cellPadEnd(PS3_HLE_PARAMS);
// This and the replay cursor below have an underscore after the library name and no hle_ prefix,
// so symbol and registered string are identical.
uint64_t cellPad_poll(PS3_HLE_PARAMS);
uint64_t cellPad_replay_cursor(PS3_HLE_PARAMS);
uint64_t cellPadGetData(PS3_HLE_PARAMS);
uint64_t cellPadGetInfo(PS3_HLE_PARAMS);
// The numbered and the plain information calls are both served: 0xA703A51D here, 0x3AAAD464 above.
uint64_t cellPadGetInfo2(PS3_HLE_PARAMS);
uint64_t cellPadPeriphGetInfo(PS3_HLE_PARAMS);
uint64_t cellPadSetPortSetting(PS3_HLE_PARAMS);
// Reading whether press mode is supported and setting it are two names in different word order,
// InfoPressMode and SetPressMode.
uint64_t cellPadInfoPressMode(PS3_HLE_PARAMS);
uint64_t cellPadSetPressMode(PS3_HLE_PARAMS);
uint64_t cellPadGetCapabilityInfo(PS3_HLE_PARAMS);
uint64_t cellPadSetActDirect(PS3_HLE_PARAMS);
uint64_t cellPadClearBuf(PS3_HLE_PARAMS);
// cellPamf
uint64_t cellPamfReaderInitialize(PS3_HLE_PARAMS);
uint64_t cellPamfReaderGetPresentationStartTime(PS3_HLE_PARAMS);
uint64_t cellPamfReaderGetPresentationEndTime(PS3_HLE_PARAMS);
uint64_t cellPamfReaderGetMuxRateBound(PS3_HLE_PARAMS);
uint64_t cellPamfReaderGetNumberOfStreams(PS3_HLE_PARAMS);
uint64_t cellPamfReaderGetNumberOfSpecificStreams(PS3_HLE_PARAMS);
// A stream can be selected by type, by type and channel, or by index, with a row for each.
uint64_t cellPamfReaderSetStreamWithType(PS3_HLE_PARAMS);
uint64_t cellPamfReaderSetStreamWithTypeAndChannel(PS3_HLE_PARAMS);
uint64_t cellPamfReaderSetStreamWithIndex(PS3_HLE_PARAMS);
uint64_t cellPamfReaderGetStreamInfo(PS3_HLE_PARAMS);
uint64_t cellPamfReaderGetStreamIndex(PS3_HLE_PARAMS);
// The one entry of this group without Reader in its name.
uint64_t cellPamfStreamTypeToEsFilterId(PS3_HLE_PARAMS);
uint64_t cellPamfReaderGetNumberOfEp(PS3_HLE_PARAMS);
uint64_t cellPamfReaderGetEp(PS3_HLE_PARAMS);
// cellPhotoExport and cellPhotoImport
uint64_t cellPhotoExportInit(PS3_HLE_PARAMS);
// Export and import have three entries each, with the same endings; the heading's 6 covers both.
uint64_t cellPhotoExportEnd(PS3_HLE_PARAMS);
uint64_t cellPhotoExportStart(PS3_HLE_PARAMS);
uint64_t cellPhotoImportInit(PS3_HLE_PARAMS);
uint64_t cellPhotoImportEnd(PS3_HLE_PARAMS);
uint64_t cellPhotoImportStart(PS3_HLE_PARAMS);
// cellPngDec and cellPngEnc
uint64_t cellPngDecCreate(PS3_HLE_PARAMS);
uint64_t cellPngDecDestroy(PS3_HLE_PARAMS);
uint64_t cellPngDecOpen(PS3_HLE_PARAMS);
uint64_t cellPngDecReadHeader(PS3_HLE_PARAMS);
uint64_t cellPngDecSetParameter(PS3_HLE_PARAMS);
uint64_t cellPngDecDecodeData(PS3_HLE_PARAMS);
uint64_t cellPngDecClose(PS3_HLE_PARAMS);
// Encoder half of the group, with the same five endings as cellJpgEnc.
uint64_t cellPngEncQueryAttr(PS3_HLE_PARAMS);
uint64_t cellPngEncCreate(PS3_HLE_PARAMS);
uint64_t cellPngEncDestroy(PS3_HLE_PARAMS);
uint64_t cellPngEncEncode(PS3_HLE_PARAMS);
uint64_t cellPngEncReset(PS3_HLE_PARAMS);
// cellPrint
uint64_t cellPrintInit(PS3_HLE_PARAMS);
// The smallest of the cell groups, with three rows.
uint64_t cellPrintEnd(PS3_HLE_PARAMS);
uint64_t cellPrintGetPrinterCount(PS3_HLE_PARAMS);
// cellRemotePlay
uint64_t cellRemotePlayInit(PS3_HLE_PARAMS);
uint64_t cellRemotePlayEnd(PS3_HLE_PARAMS);
uint64_t cellRemotePlayIsAvailable(PS3_HLE_PARAMS);
uint64_t cellRemotePlayGetStatus(PS3_HLE_PARAMS);
// cellResc
uint64_t cellRescInit(PS3_HLE_PARAMS);
// The closing call is named Exit here, where most neighbouring groups use End or Term.
uint64_t cellRescExit(PS3_HLE_PARAMS);
uint64_t cellRescSetDisplayMode(PS3_HLE_PARAMS);
uint64_t cellRescGetNumColorBuffers(PS3_HLE_PARAMS);
uint64_t cellRescGetBufferSize(PS3_HLE_PARAMS);
uint64_t cellRescSetBufferAddress(PS3_HLE_PARAMS);
uint64_t cellRescSetSrc(PS3_HLE_PARAMS);
uint64_t cellRescSetDsts(PS3_HLE_PARAMS);
uint64_t cellRescSetConvertAndFlip(PS3_HLE_PARAMS);
// Five endings from here to the flip status are shared with cellGcm: SetFlipHandler,
// SetVBlankHandler, GetLastFlipTime, ResetFlipStatus and GetFlipStatus. The rows are independent,
// so altering a cellGcm entry in the table leaves these alone.
uint64_t cellRescSetFlipHandler(PS3_HLE_PARAMS);
uint64_t cellRescSetVBlankHandler(PS3_HLE_PARAMS);
uint64_t cellRescGetDisplayMode(PS3_HLE_PARAMS);
uint64_t cellRescGetLastFlipTime(PS3_HLE_PARAMS);
uint64_t cellRescResetFlipStatus(PS3_HLE_PARAMS);
uint64_t cellRescGetFlipStatus(PS3_HLE_PARAMS);
uint64_t cellRescSetPalInterpolateDropFlexRatio(PS3_HLE_PARAMS);
uint64_t cellRescCreateInterlaceTable(PS3_HLE_PARAMS);
uint64_t cellRescAdjustAspectRatio(PS3_HLE_PARAMS);
// cellRtc
uint64_t cellRtcGetCurrentTick(PS3_HLE_PARAMS);
uint64_t cellRtcGetCurrentClock(PS3_HLE_PARAMS);
uint64_t cellRtcGetCurrentClockLocalTime(PS3_HLE_PARAMS);
uint64_t cellRtcGetCurrentClockUtc(PS3_HLE_PARAMS);
// The lower-case _t belongs to the name, as it does in the setter below.
uint64_t cellRtcGetTime_t(PS3_HLE_PARAMS);
uint64_t cellRtcSetTime_t(PS3_HLE_PARAMS);
// Seven tick additions follow, one row per unit from years to microseconds, so a unit is chosen by
// which function is called and not by a parameter in this table.
uint64_t cellRtcTickAddYears(PS3_HLE_PARAMS);
uint64_t cellRtcTickAddMonths(PS3_HLE_PARAMS);
uint64_t cellRtcTickAddDays(PS3_HLE_PARAMS);
uint64_t cellRtcTickAddHours(PS3_HLE_PARAMS);
uint64_t cellRtcTickAddMinutes(PS3_HLE_PARAMS);
uint64_t cellRtcTickAddSeconds(PS3_HLE_PARAMS);
uint64_t cellRtcTickAddMicroseconds(PS3_HLE_PARAMS);
// The two directions of conversion are separate rows with the words swapped: local to UTC is
// 0x46CA7FE0, UTC to local 0xC48D5002.
uint64_t cellRtcConvertLocalTimeToUtc(PS3_HLE_PARAMS);
uint64_t cellRtcConvertUtcToLocalTime(PS3_HLE_PARAMS);
uint64_t cellRtcFormatRfc2822(PS3_HLE_PARAMS);
uint64_t cellRtcFormatRfc3339(PS3_HLE_PARAMS);
uint64_t cellRtcGetDayOfWeek(PS3_HLE_PARAMS);
uint64_t cellRtcGetDaysInMonth(PS3_HLE_PARAMS);
// SetTick and GetTick at the end of the group are not the same as cellRtcGetCurrentTick at its
// head.
uint64_t cellRtcSetTick(PS3_HLE_PARAMS);
uint64_t cellRtcGetTick(PS3_HLE_PARAMS);
// cellRudp
uint64_t cellRudpInit(PS3_HLE_PARAMS);
uint64_t cellRudpEnd(PS3_HLE_PARAMS);
// Create and destroy act on a context, while init and end, before them, have rows of their own.
uint64_t cellRudpCreateContext(PS3_HLE_PARAMS);
uint64_t cellRudpDestroyContext(PS3_HLE_PARAMS);
uint64_t cellRudpBind(PS3_HLE_PARAMS);
uint64_t cellRudpConnect(PS3_HLE_PARAMS);
uint64_t cellRudpClose(PS3_HLE_PARAMS);
uint64_t cellRudpSend(PS3_HLE_PARAMS);
uint64_t cellRudpRecv(PS3_HLE_PARAMS);
uint64_t cellRudpGetState(PS3_HLE_PARAMS);
uint64_t cellRudpFlush(PS3_HLE_PARAMS);
uint64_t cellRudpPoll(PS3_HLE_PARAMS);
// cellSail
uint64_t cellSailFutureInitialize(PS3_HLE_PARAMS);
uint64_t cellSailFutureSet(PS3_HLE_PARAMS);
uint64_t cellSailFutureGet(PS3_HLE_PARAMS);
uint64_t cellSailPlayerReplaceEventHandler(PS3_HLE_PARAMS);
// The finalize calls stand near the head of the list and their initialize counterparts at its end,
// so the pairs are far apart: the player's is cellSailPlayerInitialize2.
uint64_t cellSailPlayerFinalize(PS3_HLE_PARAMS);
uint64_t cellSailGraphicsAdapterFinalize(PS3_HLE_PARAMS);
uint64_t cellSailSoundAdapterFinalize(PS3_HLE_PARAMS);
uint64_t cellSailInit(PS3_HLE_PARAMS);
uint64_t cellSailTerm(PS3_HLE_PARAMS);
// The table serves this create and destroy pair as well as the initialize and finalize pair of the
// player. They are four handlers.
uint64_t cellSailPlayerCreate(PS3_HLE_PARAMS);
uint64_t cellSailPlayerDestroy(PS3_HLE_PARAMS);
uint64_t cellSailPlayerBoot(PS3_HLE_PARAMS);
uint64_t cellSailPlayerOpenStream(PS3_HLE_PARAMS);
uint64_t cellSailPlayerCloseStream(PS3_HLE_PARAMS);
uint64_t cellSailPlayerStart(PS3_HLE_PARAMS);
uint64_t cellSailPlayerStop(PS3_HLE_PARAMS);
uint64_t cellSailPlayerPause(PS3_HLE_PARAMS);
uint64_t cellSailPlayerGetState(PS3_HLE_PARAMS);
uint64_t cellSailPlayerGetStreamNum(PS3_HLE_PARAMS);
uint64_t cellSailPlayerGetStreamInfo(PS3_HLE_PARAMS);
uint64_t cellSailPlayerSetSoundAdapter(PS3_HLE_PARAMS);
uint64_t cellSailPlayerSetGraphicsAdapter(PS3_HLE_PARAMS);
uint64_t cellSailPlayerCancel(PS3_HLE_PARAMS);
uint64_t cellSailPlayerIsPaused(PS3_HLE_PARAMS);
uint64_t cellSailPlayerSetRepeatMode(PS3_HLE_PARAMS);
// The player creates, destroys, adds and removes descriptors through four rows; the
// cellSailDescriptor names that follow are separate ones.
uint64_t cellSailPlayerCreateDescriptor(PS3_HLE_PARAMS);
uint64_t cellSailPlayerDestroyDescriptor(PS3_HLE_PARAMS);
uint64_t cellSailPlayerAddDescriptor(PS3_HLE_PARAMS);
uint64_t cellSailPlayerRemoveDescriptor(PS3_HLE_PARAMS);
uint64_t cellSailDescriptorCreateDatabase(PS3_HLE_PARAMS);
uint64_t cellSailDescriptorDestroyDatabase(PS3_HLE_PARAMS);
uint64_t cellSailDescriptorGetStreamType(PS3_HLE_PARAMS);
uint64_t cellSailDescriptorSetAutoSelection(PS3_HLE_PARAMS);
uint64_t cellSailDescriptorGetUri(PS3_HLE_PARAMS);
// Only the form with the 2 has a row. The digit is part of the name and must stay, even without an
// unnumbered neighbour.
uint64_t cellSailPlayerInitialize2(PS3_HLE_PARAMS);
uint64_t cellSailSoundAdapterInitialize(PS3_HLE_PARAMS);
uint64_t cellSailGraphicsAdapterInitialize(PS3_HLE_PARAMS);
uint64_t cellSailGraphicsAdapterSetPreferredFormat(PS3_HLE_PARAMS);
uint64_t cellSailMemAllocatorInitialize(PS3_HLE_PARAMS);
// cellSaveData
uint64_t cellSaveData_set_scratch_region(PS3_HLE_PARAMS);
// Seven calls exist with and without a trailing 2: list, fixed and auto, each for save and load,
// and delete. Their rows are independent, so cellSaveDataListSave2 (0x2DE0D663) and
// cellSaveDataListSave (0x3DBD2314) can behave differently.
uint64_t cellSaveDataListSave2(PS3_HLE_PARAMS);
uint64_t cellSaveDataListLoad2(PS3_HLE_PARAMS);
uint64_t cellSaveDataFixedSave2(PS3_HLE_PARAMS);
uint64_t cellSaveDataFixedLoad2(PS3_HLE_PARAMS);
// The one NID in the table that is also registered in a second form: ppu_hle_register_all follows
// the rows with ps3_savedata_list_auto_load for the same 0x21425307. Look at both when changing
// this call.
uint64_t cellSaveDataListAutoLoad(PS3_HLE_PARAMS);
uint64_t cellSaveDataListAutoSave(PS3_HLE_PARAMS);
uint64_t cellSaveDataAutoSave2(PS3_HLE_PARAMS);
uint64_t cellSaveDataAutoLoad2(PS3_HLE_PARAMS);
uint64_t cellSaveDataDelete2(PS3_HLE_PARAMS);
// Three delete variants have rows of their own besides this one's plain and numbered relatives;
// this is the fixed form, and the list form follows.
uint64_t cellSaveDataFixedDelete(PS3_HLE_PARAMS);
uint64_t cellSaveDataListDelete(PS3_HLE_PARAMS);
uint64_t cellSaveDataListSave(PS3_HLE_PARAMS);
uint64_t cellSaveDataListLoad(PS3_HLE_PARAMS);
uint64_t cellSaveDataFixedSave(PS3_HLE_PARAMS);
uint64_t cellSaveDataFixedLoad(PS3_HLE_PARAMS);
uint64_t cellSaveDataAutoSave(PS3_HLE_PARAMS);
uint64_t cellSaveDataAutoLoad(PS3_HLE_PARAMS);
uint64_t cellSaveDataDelete(PS3_HLE_PARAMS);
uint64_t cellSaveDataUserAutoSave(PS3_HLE_PARAMS);
// The composition root calls the host's cellSaveData_register_ctx_handlers() through its save_data
// hook. This handler is the row of the same name, with the prefix removed when registered.
uint64_t hle_cellSaveData_register_ctx_handlers(PS3_HLE_PARAMS);
uint64_t cellSaveDataUserAutoLoad(PS3_HLE_PARAMS);
// cellScreenshot
uint64_t cellScreenShotEnable(PS3_HLE_PARAMS);
// Symbols write ScreenShot with a capital S in the middle, unlike the group's heading.
uint64_t cellScreenShotDisable(PS3_HLE_PARAMS);
uint64_t cellScreenShotSetParameter(PS3_HLE_PARAMS);
uint64_t cellScreenShotSetOverlayImage(PS3_HLE_PARAMS);
// cellSheap
uint64_t cellSheapInitialize(PS3_HLE_PARAMS);
uint64_t cellSheapFinalize(PS3_HLE_PARAMS);
uint64_t cellSheapAllocate(PS3_HLE_PARAMS);
uint64_t cellSheapFree(PS3_HLE_PARAMS);
// The two queries differ in the last word only, Max and Free, and have separate NIDs.
uint64_t cellSheapQueryMax(PS3_HLE_PARAMS);
uint64_t cellSheapQueryFree(PS3_HLE_PARAMS);
// cellSpurs
uint64_t cellSpursInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursInitializeWithAttribute(PS3_HLE_PARAMS);
uint64_t cellSpursFinalize(PS3_HLE_PARAMS);
uint64_t cellSpursAttributeInitialize(PS3_HLE_PARAMS);
// Six cellSpurs names exist both with and without a leading underscore, each form with its own
// handler and NID. Here the plain form is 0x9A079B6B and the underscored one 0x95180230.
uint64_t _cellSpursAttributeInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursAttributeSetNamePrefix(PS3_HLE_PARAMS);
uint64_t cellSpursAttributeSetSpuThreadGroupType(PS3_HLE_PARAMS);
uint64_t cellSpursAttributeEnableSpuPrintfIfAvailable(PS3_HLE_PARAMS);
uint64_t cellSpursGetNumSpuThread(PS3_HLE_PARAMS);
uint64_t cellSpursSetMaxContention(PS3_HLE_PARAMS);
uint64_t cellSpursSetPriorities(PS3_HLE_PARAMS);
// Attach and detach for an lv2 event queue recur for event flags, queues and lock-free queues
// below; this pair has no object in its name.
uint64_t cellSpursAttachLv2EventQueue(PS3_HLE_PARAMS);
uint64_t cellSpursDetachLv2EventQueue(PS3_HLE_PARAMS);
uint64_t cellSpursCreateTaskset(PS3_HLE_PARAMS);
// The plain creation call and the one taking an attribute are two rows, a pattern that repeats for
// tasks, workloads and job chains.
uint64_t cellSpursCreateTasksetWithAttribute(PS3_HLE_PARAMS);
uint64_t cellSpursDestroyTaskset(PS3_HLE_PARAMS);
uint64_t cellSpursShutdownTaskset(PS3_HLE_PARAMS);
uint64_t cellSpursJoinTaskset(PS3_HLE_PARAMS);
uint64_t cellSpursTasksetAttributeInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursTasksetAttributeSetName(PS3_HLE_PARAMS);
uint64_t cellSpursCreateTask(PS3_HLE_PARAMS);
// Declared far from its plain form, cellSpursTaskAttributeInitialize, a few lines below.
uint64_t _cellSpursTaskAttributeInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursCreateTaskWithAttribute(PS3_HLE_PARAMS);
// The underscored taskset form, 0x16394A4E, listed among the task entries; the plain one,
// 0x3BE35B1E, is with the other taskset attributes.
uint64_t _cellSpursTasksetAttributeInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursJoinTask(PS3_HLE_PARAMS);
uint64_t cellSpursSendSignal(PS3_HLE_PARAMS);
uint64_t cellSpursTaskAttributeInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursTaskExitCodeInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursAddWorkload(PS3_HLE_PARAMS);
uint64_t cellSpursAddWorkloadWithAttribute(PS3_HLE_PARAMS);
uint64_t _cellSpursWorkloadAttributeInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursWorkloadAttributeSetName(PS3_HLE_PARAMS);
uint64_t cellSpursRemoveWorkload(PS3_HLE_PARAMS);
uint64_t cellSpursWorkloadAttributeInitialize(PS3_HLE_PARAMS);
// Store, swap and compare-and-swap of the ready count are three rows, so all three handlers must
// agree on how the count is kept.
uint64_t cellSpursReadyCountStore(PS3_HLE_PARAMS);
uint64_t cellSpursReadyCountSwap(PS3_HLE_PARAMS);
uint64_t cellSpursReadyCountCompareAndSwap(PS3_HLE_PARAMS);
uint64_t cellSpursWakeUp(PS3_HLE_PARAMS);
uint64_t cellSpursEventFlagInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursEventFlagAttachLv2EventQueue(PS3_HLE_PARAMS);
uint64_t cellSpursEventFlagDetachLv2EventQueue(PS3_HLE_PARAMS);
uint64_t cellSpursEventFlagSet(PS3_HLE_PARAMS);
uint64_t cellSpursEventFlagWait(PS3_HLE_PARAMS);
uint64_t cellSpursEventFlagTryWait(PS3_HLE_PARAMS);
uint64_t cellSpursEventFlagClear(PS3_HLE_PARAMS);
uint64_t cellSpursEventFlagGetDirection(PS3_HLE_PARAMS);
// The underscored event flag initialiser, 0x5EF96465; the plain one heads the event flag entries
// with 0xAF671595.
uint64_t _cellSpursEventFlagInitialize(PS3_HLE_PARAMS);
// Separate from cellSpursSendSignal: 0xE0A6DBE4 here, 0x8CB5DE93 there.
uint64_t _cellSpursSendSignal(PS3_HLE_PARAMS);
// Only the underscored form of this name has a row, unlike the task, taskset and workload
// attributes, which have both.
uint64_t _cellSpursJobChainAttributeInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursJobChainAttributeSetName(PS3_HLE_PARAMS);
uint64_t cellSpursCreateJobChainWithAttribute(PS3_HLE_PARAMS);
uint64_t cellSpursCreateJobChain(PS3_HLE_PARAMS);
uint64_t cellSpursJobGuardInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursJobGuardNotify(PS3_HLE_PARAMS);
uint64_t cellSpursJobGuardReset(PS3_HLE_PARAMS);
uint64_t cellSpursRunJobChain(PS3_HLE_PARAMS);
uint64_t cellSpursShutdownJobChain(PS3_HLE_PARAMS);
uint64_t cellSpursJoinJobChain(PS3_HLE_PARAMS);
uint64_t cellSpursJobChainGetError(PS3_HLE_PARAMS);
uint64_t cellSpursKickJobChain(PS3_HLE_PARAMS);
// Registered in the underscored form alone, as are the lock-free queue's initialiser and push.
uint64_t _cellSpursQueueInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursQueueClear(PS3_HLE_PARAMS);
uint64_t cellSpursQueueSize(PS3_HLE_PARAMS);
uint64_t cellSpursQueuePushBody(PS3_HLE_PARAMS);
// A lock-free queue entry among the plain queue's. The only difference from cellSpursQueuePushBody
// is the LF and the underscore.
uint64_t _cellSpursLFQueuePushBody(PS3_HLE_PARAMS);
uint64_t cellSpursQueuePopBody(PS3_HLE_PARAMS);
// The matching attach call is further down, after _cellSpursLFQueueInitialize.
uint64_t cellSpursLFQueueDetachLv2EventQueue(PS3_HLE_PARAMS);
uint64_t cellSpursRequestIdleSpu(PS3_HLE_PARAMS);
uint64_t cellSpursGetInfo(PS3_HLE_PARAMS);
uint64_t cellSpursSetExceptionEventHandler(PS3_HLE_PARAMS);
uint64_t cellSpursGetWorkloadInfo(PS3_HLE_PARAMS);
// Shutting a workload down and waiting for that are two rows, so the first handler need not do the
// waiting of the second.
uint64_t cellSpursShutdownWorkload(PS3_HLE_PARAMS);
uint64_t cellSpursWaitForWorkloadShutdown(PS3_HLE_PARAMS);
uint64_t cellSpursTaskGetReadOnlyAreaPattern(PS3_HLE_PARAMS);
uint64_t cellSpursTaskGetContextSaveAreaSize(PS3_HLE_PARAMS);
uint64_t cellSpursBarrierInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursGetTasksetInfo(PS3_HLE_PARAMS);
uint64_t cellSpursTasksetAttributeSetTasksetSize(PS3_HLE_PARAMS);
uint64_t cellSpursQueueAttachLv2EventQueue(PS3_HLE_PARAMS);
uint64_t _cellSpursLFQueueInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursLFQueueAttachLv2EventQueue(PS3_HLE_PARAMS);
// Fourteen job queue entries start here and run to the end of the group; job chains, above, are a
// different set of names.
uint64_t cellSpursJobQueueAttributeInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursJobQueueAttributeSetMaxGrab(PS3_HLE_PARAMS);
uint64_t cellSpursCreateJobQueue(PS3_HLE_PARAMS);
uint64_t cellSpursDestroyJobQueue(PS3_HLE_PARAMS);
// Push and PushJob are separate rows, 0x49B4DBD1 and 0x2B719876.
uint64_t cellSpursJobQueuePush(PS3_HLE_PARAMS);
uint64_t cellSpursJobQueuePushJob(PS3_HLE_PARAMS);
// The 2 sits inside the name, after Port. No row exists for a port without it.
uint64_t cellSpursJobQueuePort2Create(PS3_HLE_PARAMS);
uint64_t cellSpursJobQueuePort2Destroy(PS3_HLE_PARAMS);
uint64_t cellSpursJobQueuePort2PushSync(PS3_HLE_PARAMS);
uint64_t cellSpursJobQueueSendSignal(PS3_HLE_PARAMS);
uint64_t cellSpursJobQueueWait(PS3_HLE_PARAMS);
uint64_t cellSpursJobQueueTryWait(PS3_HLE_PARAMS);
uint64_t cellSpursJobQueueGetCount(PS3_HLE_PARAMS);
uint64_t cellSpursJobQueueSemaphoreTryAcquire(PS3_HLE_PARAMS);
// cellSsl
uint64_t cellSslInit(PS3_HLE_PARAMS);
uint64_t cellSslEnd(PS3_HLE_PARAMS);
uint64_t cellSslCertificateLoader(PS3_HLE_PARAMS);
// The serial number, the public key and the two dates of a certificate are each read through their
// own row.
uint64_t cellSslCertGetSerialNumber(PS3_HLE_PARAMS);
uint64_t cellSslCertGetPublicKey(PS3_HLE_PARAMS);
uint64_t cellSslCertGetNotBefore(PS3_HLE_PARAMS);
uint64_t cellSslCertGetNotAfter(PS3_HLE_PARAMS);
uint64_t cellSslGetRandomNumber(PS3_HLE_PARAMS);
// cellSubdisplay
uint64_t cellSubdisplayInit(PS3_HLE_PARAMS);
uint64_t cellSubdisplayEnd(PS3_HLE_PARAMS);
uint64_t cellSubdisplayStart(PS3_HLE_PARAMS);
uint64_t cellSubdisplayStop(PS3_HLE_PARAMS);
uint64_t cellSubdisplayGetRequiredMemory(PS3_HLE_PARAMS);
uint64_t cellSubdisplayGetTouchData(PS3_HLE_PARAMS);
uint64_t cellSubdisplayIsConnected(PS3_HLE_PARAMS);
// cellSync
uint64_t cellSyncMutexInitialize(PS3_HLE_PARAMS);
// The blocking and the try forms throughout this library are separate handlers, so a fix in a
// lock, wait, push or pop has a twin to check.
uint64_t cellSyncMutexLock(PS3_HLE_PARAMS);
uint64_t cellSyncMutexTryLock(PS3_HLE_PARAMS);
uint64_t cellSyncMutexUnlock(PS3_HLE_PARAMS);
uint64_t cellSyncBarrierInitialize(PS3_HLE_PARAMS);
// The barrier has notify and wait, each with a try form, which gives four rows after its
// initialiser.
uint64_t cellSyncBarrierNotify(PS3_HLE_PARAMS);
uint64_t cellSyncBarrierTryNotify(PS3_HLE_PARAMS);
uint64_t cellSyncBarrierWait(PS3_HLE_PARAMS);
uint64_t cellSyncBarrierTryWait(PS3_HLE_PARAMS);
uint64_t cellSyncRwmInitialize(PS3_HLE_PARAMS);
uint64_t cellSyncRwmRead(PS3_HLE_PARAMS);
uint64_t cellSyncRwmTryRead(PS3_HLE_PARAMS);
uint64_t cellSyncRwmWrite(PS3_HLE_PARAMS);
uint64_t cellSyncRwmTryWrite(PS3_HLE_PARAMS);
uint64_t cellSyncQueueInitialize(PS3_HLE_PARAMS);
uint64_t cellSyncQueueTryPush(PS3_HLE_PARAMS);
uint64_t cellSyncQueuePush(PS3_HLE_PARAMS);
uint64_t cellSyncQueueTryPop(PS3_HLE_PARAMS);
uint64_t cellSyncQueuePop(PS3_HLE_PARAMS);
uint64_t cellSyncQueuePeek(PS3_HLE_PARAMS);
uint64_t cellSyncQueueSize(PS3_HLE_PARAMS);
uint64_t cellSyncQueueClear(PS3_HLE_PARAMS);
// These lock-free queue names differ from cellSpurs' only by library prefix; the two sets are
// registered separately.
uint64_t cellSyncLFQueueInitialize(PS3_HLE_PARAMS);
uint64_t cellSyncLFQueuePush(PS3_HLE_PARAMS);
uint64_t cellSyncLFQueueTryPush(PS3_HLE_PARAMS);
uint64_t cellSyncLFQueuePop(PS3_HLE_PARAMS);
uint64_t cellSyncLFQueueTryPop(PS3_HLE_PARAMS);
uint64_t cellSyncLFQueueGetDirection(PS3_HLE_PARAMS);
uint64_t cellSyncLFQueueDepth(PS3_HLE_PARAMS);
uint64_t cellSyncLFQueueSize(PS3_HLE_PARAMS);
uint64_t cellSyncLFQueueClear(PS3_HLE_PARAMS);
// cellSync2
uint64_t cellSync2MutexAttributeInitialize(PS3_HLE_PARAMS);
// The second library shortens its initialisers to Init, except for the attribute ones, which keep
// Initialize. cellSync uses Initialize for all of its own.
uint64_t cellSync2MutexInit(PS3_HLE_PARAMS);
uint64_t cellSync2MutexLock(PS3_HLE_PARAMS);
uint64_t cellSync2MutexTryLock(PS3_HLE_PARAMS);
uint64_t cellSync2MutexUnlock(PS3_HLE_PARAMS);
uint64_t cellSync2CondAttributeInitialize(PS3_HLE_PARAMS);
uint64_t cellSync2CondInit(PS3_HLE_PARAMS);
uint64_t cellSync2CondWait(PS3_HLE_PARAMS);
uint64_t cellSync2CondSignal(PS3_HLE_PARAMS);
uint64_t cellSync2CondSignalAll(PS3_HLE_PARAMS);
// Attribute first, then the object: each kind in this library has the two initialisers as separate
// rows.
uint64_t cellSync2SemaphoreAttributeInitialize(PS3_HLE_PARAMS);
uint64_t cellSync2SemaphoreInit(PS3_HLE_PARAMS);
uint64_t cellSync2SemaphoreAcquire(PS3_HLE_PARAMS);
uint64_t cellSync2SemaphoreTryAcquire(PS3_HLE_PARAMS);
uint64_t cellSync2SemaphoreRelease(PS3_HLE_PARAMS);
uint64_t cellSync2SemaphoreGetValue(PS3_HLE_PARAMS);
uint64_t cellSync2QueueAttributeInitialize(PS3_HLE_PARAMS);
uint64_t cellSync2QueueInit(PS3_HLE_PARAMS);
uint64_t cellSync2QueuePush(PS3_HLE_PARAMS);
uint64_t cellSync2QueueTryPush(PS3_HLE_PARAMS);
uint64_t cellSync2QueuePop(PS3_HLE_PARAMS);
uint64_t cellSync2QueueTryPop(PS3_HLE_PARAMS);
uint64_t cellSync2QueueSize(PS3_HLE_PARAMS);
// cellSysmodule
uint64_t cellSysmoduleInitialize(PS3_HLE_PARAMS);
uint64_t cellSysmoduleFinalize(PS3_HLE_PARAMS);
// Load, unload and the loaded test each have an Ex twin below with its own NID, for example
// 0x32267A31 and 0x1A267F98 for loading.
uint64_t cellSysmoduleLoadModule(PS3_HLE_PARAMS);
uint64_t cellSysmoduleUnloadModule(PS3_HLE_PARAMS);
uint64_t cellSysmoduleIsLoaded(PS3_HLE_PARAMS);
uint64_t cellSysmoduleIsLoadedEx(PS3_HLE_PARAMS);
uint64_t cellSysmoduleLoadModuleEx(PS3_HLE_PARAMS);
uint64_t cellSysmoduleUnloadModuleEx(PS3_HLE_PARAMS);
// cellSysutil
uint64_t hle_cellSysutilQueueEvent(PS3_HLE_PARAMS);
// This form's name ends in Args; the next line is the one without. They are registered as
// 0x7A2475CE and 0x7584079F, both without the hle_ prefix.
uint64_t hle_cellSysutilQueueGuestCallbackArgs(PS3_HLE_PARAMS);
uint64_t hle_cellSysutilQueueGuestCallback(PS3_HLE_PARAMS);
uint64_t cellSysutilRegisterCallback(PS3_HLE_PARAMS);
uint64_t cellSysutilUnregisterCallback(PS3_HLE_PARAMS);
// Registered as "cellSysutil_pump_seen".
uint64_t hle_cellSysutil_pump_seen(PS3_HLE_PARAMS);
uint64_t cellSysutilCheckCallback(PS3_HLE_PARAMS);
uint64_t cellSysutilGetSystemParamInt(PS3_HLE_PARAMS);
uint64_t cellSysutilGetSystemParamString(PS3_HLE_PARAMS);
uint64_t cellSysutilEnableBgmPlayback(PS3_HLE_PARAMS);
uint64_t cellSysutilDisableBgmPlayback(PS3_HLE_PARAMS);
uint64_t cellSysutilGetBgmPlaybackStatus(PS3_HLE_PARAMS);
uint64_t cellSysutilSetBgmPlaybackExtraParam(PS3_HLE_PARAMS);
// The enable and disable calls for background music each have a plain and an Ex row.
uint64_t cellSysutilEnableBgmPlaybackEx(PS3_HLE_PARAMS);
uint64_t cellSysutilDisableBgmPlaybackEx(PS3_HLE_PARAMS);
// The cellSysCache and cellDiscGame names are counted with cellSysutil, in its 30.
uint64_t cellSysCacheMount(PS3_HLE_PARAMS);
uint64_t cellSysCacheClear(PS3_HLE_PARAMS);
uint64_t cellDiscGameGetBootDiscInfo(PS3_HLE_PARAMS);
uint64_t cellDiscGameRegisterDiscChangeCallback(PS3_HLE_PARAMS);
uint64_t cellDiscGameUnregisterDiscChangeCallback(PS3_HLE_PARAMS);
uint64_t cellSysutilIsMeetingApp(PS3_HLE_PARAMS);
// Nine Avc2 entries end the group, from this one to the microphone test.
uint64_t cellSysutilAvc2InitParam(PS3_HLE_PARAMS);
uint64_t cellSysutilAvc2LoadAsync(PS3_HLE_PARAMS);
uint64_t cellSysutilAvc2UnloadAsync(PS3_HLE_PARAMS);
uint64_t cellSysutilAvc2JoinChatRequest(PS3_HLE_PARAMS);
uint64_t cellSysutilAvc2LeaveChatRequest(PS3_HLE_PARAMS);
uint64_t cellSysutilAvc2StartStreaming(PS3_HLE_PARAMS);
uint64_t cellSysutilAvc2StopStreaming(PS3_HLE_PARAMS);
uint64_t cellSysutilAvc2EnableVoiceDetection(PS3_HLE_PARAMS);
uint64_t cellSysutilAvc2IsMicAttached(PS3_HLE_PARAMS);
// cellUsbd
uint64_t cellUsbdInit(PS3_HLE_PARAMS);
uint64_t cellUsbdEnd(PS3_HLE_PARAMS);
uint64_t cellUsbdRegisterLdd(PS3_HLE_PARAMS);
uint64_t cellUsbdUnregisterLdd(PS3_HLE_PARAMS);
uint64_t cellUsbdGetDeviceList(PS3_HLE_PARAMS);
uint64_t cellUsbdOpenPipe(PS3_HLE_PARAMS);
uint64_t cellUsbdClosePipe(PS3_HLE_PARAMS);
// Bulk and control transfers are separate rows, 0xAC77EB78 and 0x97CF128E.
uint64_t cellUsbdBulkTransfer(PS3_HLE_PARAMS);
uint64_t cellUsbdControlTransfer(PS3_HLE_PARAMS);
// cellUserInfo
uint64_t cellUserInfoGetStat(PS3_HLE_PARAMS);
uint64_t cellUserInfoGetList(PS3_HLE_PARAMS);
// The underscore before ListSet is inside the name, and the registered string has it too.
uint64_t cellUserInfoSelectUser_ListSet(PS3_HLE_PARAMS);
uint64_t cellUserInfoSelectUser_ListGet(PS3_HLE_PARAMS);
uint64_t cellUserInfoEnableOverlay(PS3_HLE_PARAMS);
uint64_t cellUserInfoGetHomeDir(PS3_HLE_PARAMS);
// cellVdec
uint64_t cellVdecQueryAttr(PS3_HLE_PARAMS);
uint64_t cellVdecOpen(PS3_HLE_PARAMS);
// The Ex forms stand beside their plain ones here: QueryAttr, Open, QueryAttrEx, OpenEx. The four
// NIDs are unrelated numbers, so the order gives no help in finding a row by NID.
uint64_t cellVdecQueryAttrEx(PS3_HLE_PARAMS);
uint64_t cellVdecOpenEx(PS3_HLE_PARAMS);
uint64_t cellVdecClose(PS3_HLE_PARAMS);
uint64_t cellVdecStartSeq(PS3_HLE_PARAMS);
uint64_t cellVdecEndSeq(PS3_HLE_PARAMS);
uint64_t cellVdecDecodeAu(PS3_HLE_PARAMS);
uint64_t cellVdecGetPicItem(PS3_HLE_PARAMS);
uint64_t cellVdecGetPicture(PS3_HLE_PARAMS);
// Picture retrieval has a plain and an Ext row, 0x807C861A and 0xA21AA896; the picture's item is
// read through a third.
uint64_t cellVdecGetPictureExt(PS3_HLE_PARAMS);
uint64_t cellVdecSetFrameRate(PS3_HLE_PARAMS);
// The Divx handlers have their own open, close, decode and reset rows, separate from the general
// decoder's.
uint64_t cellVdecDivxOpen(PS3_HLE_PARAMS);
uint64_t cellVdecDivxClose(PS3_HLE_PARAMS);
uint64_t cellVdecDivxDecode(PS3_HLE_PARAMS);
uint64_t cellVdecDivxReset(PS3_HLE_PARAMS);
// cellVideoOut, cellVideoExport and cellVideoUpload
uint64_t cellVideoExportInit(PS3_HLE_PARAMS);
uint64_t cellVideoExportEnd(PS3_HLE_PARAMS);
uint64_t cellVideoExportStart(PS3_HLE_PARAMS);
uint64_t cellVideoExportAbort(PS3_HLE_PARAMS);
uint64_t cellVideoExportGetProgress(PS3_HLE_PARAMS);
// The cellVideoOut part starts here, between the export and the upload entries: 5 + 8 + 5 makes
// the 18 rows of the group. This first one keeps its underscores in the registered name.
uint64_t cellVideoOut_set_resolution(PS3_HLE_PARAMS);
uint64_t cellVideoOutGetState(PS3_HLE_PARAMS);
uint64_t cellVideoOutGetResolution(PS3_HLE_PARAMS);
uint64_t cellVideoOutConfigure(PS3_HLE_PARAMS);
uint64_t cellVideoOutGetConfiguration(PS3_HLE_PARAMS);
uint64_t cellVideoOutGetDeviceInfo(PS3_HLE_PARAMS);
uint64_t cellVideoOutGetNumberOfDevice(PS3_HLE_PARAMS);
uint64_t cellVideoOutGetResolutionAvailability(PS3_HLE_PARAMS);
// The upload entries end with Term, while the export ones above end with End.
uint64_t cellVideoUploadInit(PS3_HLE_PARAMS);
uint64_t cellVideoUploadTerm(PS3_HLE_PARAMS);
uint64_t cellVideoUploadStart(PS3_HLE_PARAMS);
uint64_t cellVideoUploadCancel(PS3_HLE_PARAMS);
uint64_t cellVideoUploadGetStatus(PS3_HLE_PARAMS);
// cellVoice
uint64_t cellVoiceInit(PS3_HLE_PARAMS);
uint64_t cellVoiceEnd(PS3_HLE_PARAMS);
uint64_t cellVoiceCreatePort(PS3_HLE_PARAMS);
uint64_t cellVoiceDeletePort(PS3_HLE_PARAMS);
uint64_t cellVoiceConnectIPortToOPort(PS3_HLE_PARAMS);
// Connecting reads IPortToOPort and disconnecting IPortFromOPort, so the second name is not the
// first with a prefix added.
uint64_t cellVoiceDisconnectIPortFromOPort(PS3_HLE_PARAMS);
uint64_t cellVoiceStart(PS3_HLE_PARAMS);
uint64_t cellVoiceStop(PS3_HLE_PARAMS);
uint64_t cellVoiceSetNotifyEventType(PS3_HLE_PARAMS);
uint64_t cellVoiceSetMuteFlag(PS3_HLE_PARAMS);
uint64_t cellVoiceSetVolume(PS3_HLE_PARAMS);
uint64_t cellVoiceGetPortInfo(PS3_HLE_PARAMS);
uint64_t cellVoiceWriteToIPort(PS3_HLE_PARAMS);
uint64_t cellVoiceReadFromOPort(PS3_HLE_PARAMS);
uint64_t cellVoiceSetCallback(PS3_HLE_PARAMS);
// cellVpost
uint64_t cellVpostQuery(PS3_HLE_PARAMS);
// Query comes before this in the list and has its own row; the four handlers make up the whole
// group.
uint64_t cellVpostInit(PS3_HLE_PARAMS);
uint64_t cellVpostEnd(PS3_HLE_PARAMS);
uint64_t cellVpostExec(PS3_HLE_PARAMS);
// sceNp
uint64_t sceNpSetFakeUsername(PS3_HLE_PARAMS);
uint64_t sceNpInit(PS3_HLE_PARAMS);
uint64_t sceNpTerm(PS3_HLE_PARAMS);
// Four calls exist in two forms, with and without Manager: the NP id, the online id, the online
// name and the account age. For the NP id these are 0xFC7303C5 here and 0xFE37A7F4 for
// sceNpManagerGetNpId.
uint64_t sceNpGetNpId(PS3_HLE_PARAMS);
uint64_t sceNpGetOnlineId(PS3_HLE_PARAMS);
uint64_t sceNpGetOnlineName(PS3_HLE_PARAMS);
uint64_t sceNpGetUserProfile(PS3_HLE_PARAMS);
uint64_t sceNpGetAccountRegion(PS3_HLE_PARAMS);
uint64_t sceNpGetAccountAge(PS3_HLE_PARAMS);
uint64_t sceNpGetMyLanguages(PS3_HLE_PARAMS);
uint64_t sceNpManagerGetStatus(PS3_HLE_PARAMS);
uint64_t sceNpManagerRegisterCallback(PS3_HLE_PARAMS);
uint64_t sceNpManagerUnregisterCallback(PS3_HLE_PARAMS);
uint64_t sceNpManagerGetNpId(PS3_HLE_PARAMS);
uint64_t sceNpManagerGetOnlineId(PS3_HLE_PARAMS);
uint64_t sceNpManagerGetOnlineName(PS3_HLE_PARAMS);
uint64_t sceNpManagerGetAccountAge(PS3_HLE_PARAMS);
uint64_t sceNpManagerGetContentRatingFlag(PS3_HLE_PARAMS);
uint64_t sceNpManagerGetChatRestrictionFlag(PS3_HLE_PARAMS);
// The init and term calls of sceNpScore are counted with sceNp and its 21 rows. The rest of that
// library has its own group of 11 further down.
uint64_t sceNpScoreInit(PS3_HLE_PARAMS);
uint64_t sceNpScoreTerm(PS3_HLE_PARAMS);
// sceNpBasic
uint64_t sceNpBasicInit(PS3_HLE_PARAMS);
uint64_t sceNpBasicTerm(PS3_HLE_PARAMS);
uint64_t sceNpBasicGetEvent(PS3_HLE_PARAMS);
uint64_t sceNpBasicRegisterHandler(PS3_HLE_PARAMS);
uint64_t sceNpBasicUnregisterHandler(PS3_HLE_PARAMS);
uint64_t sceNpBasicGetFriendListEntryCount(PS3_HLE_PARAMS);
uint64_t sceNpBasicGetFriendListEntry(PS3_HLE_PARAMS);
uint64_t sceNpBasicGetFriendPresence(PS3_HLE_PARAMS);
uint64_t sceNpBasicSetPresence(PS3_HLE_PARAMS);
uint64_t sceNpBasicSendMessage(PS3_HLE_PARAMS);
// Sending a message and sending its attachment are two rows, 0xEC0A1FBF and 0x43B989F5.
uint64_t sceNpBasicSendMessageAttachment(PS3_HLE_PARAMS);
uint64_t sceNpBasicSendInGameInvitation(PS3_HLE_PARAMS);
uint64_t sceNpBasicRecvInGameInvitation(PS3_HLE_PARAMS);
uint64_t sceNpBasicGetBlockListEntryCount(PS3_HLE_PARAMS);
uint64_t sceNpBasicAddBlockListEntry(PS3_HLE_PARAMS);
uint64_t sceNpBasicGetPlayersHistoryEntryCount(PS3_HLE_PARAMS);
uint64_t sceNpBasicAddPlayersHistoryAsync(PS3_HLE_PARAMS);
// A second registration call beside sceNpBasicRegisterHandler, with its own NID.
uint64_t sceNpBasicRegisterContextSensitiveHandler(PS3_HLE_PARAMS);
// sceNpClans
uint64_t sceNpClansInit(PS3_HLE_PARAMS);
uint64_t sceNpClansTerm(PS3_HLE_PARAMS);
uint64_t sceNpClansCreateClan(PS3_HLE_PARAMS);
uint64_t sceNpClansLeaveClan(PS3_HLE_PARAMS);
uint64_t sceNpClansJoinClan(PS3_HLE_PARAMS);
uint64_t sceNpClansGetClanInfo(PS3_HLE_PARAMS);
uint64_t sceNpClansSearchByName(PS3_HLE_PARAMS);
uint64_t sceNpClansGetMemberList(PS3_HLE_PARAMS);
uint64_t sceNpClansAbortRequest(PS3_HLE_PARAMS);
// The clans and the SNS libraries each have a callback check of their own, apart from
// cellSysutilCheckCallback.
uint64_t sceNpClansCheckCallback(PS3_HLE_PARAMS);
// sceNpCommerce2
uint64_t sceNpCommerce2GetCategoryInfo(PS3_HLE_PARAMS);
// The one-call form. The Start, Finish and GetResult forms of the same request are three more rows
// below, so product information is reached through four handlers.
uint64_t sceNpCommerce2GetProductInfo(PS3_HLE_PARAMS);
uint64_t sceNpCommerce2InitStoreRequest(PS3_HLE_PARAMS);
// The matching finish is the last entry of the group, sceNpCommerce2DoCheckoutFinishAsync.
uint64_t sceNpCommerce2DoCheckoutStartAsync(PS3_HLE_PARAMS);
uint64_t sceNpCommerce2GetResult(PS3_HLE_PARAMS);
// The entitlement list keeps its start and finish side by side, in contrast to the checkout.
uint64_t sceNpCommerce2DoEntitlementListStartAsync(PS3_HLE_PARAMS);
uint64_t sceNpCommerce2DoEntitlementListFinishAsync(PS3_HLE_PARAMS);
uint64_t sceNpCommerce2Init(PS3_HLE_PARAMS);
uint64_t sceNpCommerce2Term(PS3_HLE_PARAMS);
uint64_t sceNpCommerce2CreateCtx(PS3_HLE_PARAMS);
uint64_t sceNpCommerce2DestroyCtx(PS3_HLE_PARAMS);
uint64_t sceNpCommerce2CreateSessionStart(PS3_HLE_PARAMS);
uint64_t sceNpCommerce2CreateSessionFinish(PS3_HLE_PARAMS);
uint64_t sceNpCommerce2GetSessionInfo(PS3_HLE_PARAMS);
uint64_t sceNpCommerce2GetCategoryContentsStart(PS3_HLE_PARAMS);
uint64_t sceNpCommerce2GetCategoryContentsFinish(PS3_HLE_PARAMS);
uint64_t sceNpCommerce2GetCategoryContentsGetResult(PS3_HLE_PARAMS);
uint64_t sceNpCommerce2GetProductInfoStart(PS3_HLE_PARAMS);
uint64_t sceNpCommerce2GetProductInfoFinish(PS3_HLE_PARAMS);
uint64_t sceNpCommerce2GetProductInfoGetResult(PS3_HLE_PARAMS);
uint64_t sceNpCommerce2AbortReq(PS3_HLE_PARAMS);
uint64_t sceNpCommerce2DestroyReq(PS3_HLE_PARAMS);
uint64_t sceNpCommerce2DoCheckoutFinishAsync(PS3_HLE_PARAMS);
// sceNpLookup
uint64_t sceNpLookupInit(PS3_HLE_PARAMS);
uint64_t sceNpLookupTerm(PS3_HLE_PARAMS);
uint64_t sceNpLookupCreateTitleCtx(PS3_HLE_PARAMS);
uint64_t sceNpLookupDestroyTitleCtx(PS3_HLE_PARAMS);
uint64_t sceNpLookupCreateTransactionCtx(PS3_HLE_PARAMS);
uint64_t sceNpLookupDestroyTransactionCtx(PS3_HLE_PARAMS);
uint64_t sceNpLookupAbortTransaction(PS3_HLE_PARAMS);
uint64_t sceNpLookupPollAsync(PS3_HLE_PARAMS);
uint64_t sceNpLookupWaitAsync(PS3_HLE_PARAMS);
// The Async form comes first and the plain one follows, for the user profile and again for the
// avatar image. Each is a separate row.
uint64_t sceNpLookupUserProfileAsync(PS3_HLE_PARAMS);
uint64_t sceNpLookupUserProfile(PS3_HLE_PARAMS);
uint64_t sceNpLookupAvatarImageAsync(PS3_HLE_PARAMS);
uint64_t sceNpLookupAvatarImage(PS3_HLE_PARAMS);
// sceNpMatching2
uint64_t sceNp2Init(PS3_HLE_PARAMS);
// The two sceNp2 names are counted with sceNpMatching2, in its 40.
uint64_t sceNp2Term(PS3_HLE_PARAMS);
uint64_t sceNpMatching2Init(PS3_HLE_PARAMS);
// Initialising and terminating exist with and without a trailing 2, after the one in the library's
// name: 0x3F62C759 is Init and 0xF4BABD3F Init2.
uint64_t sceNpMatching2Init2(PS3_HLE_PARAMS);
uint64_t sceNpMatching2Term(PS3_HLE_PARAMS);
uint64_t sceNpMatching2Term2(PS3_HLE_PARAMS);
uint64_t sceNpMatching2CreateContext(PS3_HLE_PARAMS);
uint64_t sceNpMatching2DestroyContext(PS3_HLE_PARAMS);
uint64_t sceNpMatching2ContextStart(PS3_HLE_PARAMS);
// Starting and stopping a context each have a plain and an Async row, so four handlers change a
// context's running state.
uint64_t sceNpMatching2ContextStartAsync(PS3_HLE_PARAMS);
uint64_t sceNpMatching2ContextStop(PS3_HLE_PARAMS);
uint64_t sceNpMatching2ContextStopAsync(PS3_HLE_PARAMS);
uint64_t sceNpMatching2SetDefaultRequestOptParam(PS3_HLE_PARAMS);
// Six registration calls follow, for the context, room events, room messages, signalling, lobby
// events and lobby messages, one row each.
uint64_t sceNpMatching2RegisterContextCallback(PS3_HLE_PARAMS);
uint64_t sceNpMatching2RegisterRoomEventCallback(PS3_HLE_PARAMS);
uint64_t sceNpMatching2RegisterRoomMessageCallback(PS3_HLE_PARAMS);
uint64_t sceNpMatching2RegisterSignalingCallback(PS3_HLE_PARAMS);
uint64_t sceNpMatching2RegisterLobbyEventCallback(PS3_HLE_PARAMS);
uint64_t sceNpMatching2RegisterLobbyMessageCallback(PS3_HLE_PARAMS);
uint64_t sceNpMatching2GetServerIdListLocal(PS3_HLE_PARAMS);
uint64_t sceNpMatching2GetServerInfo(PS3_HLE_PARAMS);
uint64_t sceNpMatching2CreateServerContext(PS3_HLE_PARAMS);
uint64_t sceNpMatching2DeleteServerContext(PS3_HLE_PARAMS);
uint64_t sceNpMatching2GetWorldInfoList(PS3_HLE_PARAMS);
uint64_t sceNpMatching2SearchRoom(PS3_HLE_PARAMS);
// One name for creating and joining in one call. The plain sceNpMatching2CreateRoom is a separate
// row at the end of the group.
uint64_t sceNpMatching2CreateJoinRoom(PS3_HLE_PARAMS);
uint64_t sceNpMatching2JoinRoom(PS3_HLE_PARAMS);
uint64_t sceNpMatching2LeaveRoom(PS3_HLE_PARAMS);
uint64_t sceNpMatching2KickoutRoomMember(PS3_HLE_PARAMS);
// External and internal room data are set through two rows whose names differ in the last word
// only.
uint64_t sceNpMatching2SetRoomDataExternal(PS3_HLE_PARAMS);
uint64_t sceNpMatching2SetRoomDataInternal(PS3_HLE_PARAMS);
uint64_t sceNpMatching2SendRoomMessage(PS3_HLE_PARAMS);
uint64_t sceNpMatching2GetEventData(PS3_HLE_PARAMS);
uint64_t sceNpMatching2AbortRequest(PS3_HLE_PARAMS);
uint64_t sceNpMatching2SignalingGetConnectionStatus(PS3_HLE_PARAMS);
uint64_t sceNpMatching2SignalingGetPingInfo(PS3_HLE_PARAMS);
uint64_t sceNpMatching2SearchLobby(PS3_HLE_PARAMS);
uint64_t sceNpMatching2JoinLobby(PS3_HLE_PARAMS);
uint64_t sceNpMatching2LeaveLobby(PS3_HLE_PARAMS);
uint64_t sceNpMatching2CreateRoom(PS3_HLE_PARAMS);
// sceNpScore
uint64_t sceNpScoreCreateTitleCtx(PS3_HLE_PARAMS);
// Title contexts and transaction contexts have a create and destroy pair each. The names match
// sceNpLookup's, but the rows are separate.
uint64_t sceNpScoreDestroyTitleCtx(PS3_HLE_PARAMS);
uint64_t sceNpScoreCreateTransactionCtx(PS3_HLE_PARAMS);
uint64_t sceNpScoreDestroyTransactionCtx(PS3_HLE_PARAMS);
uint64_t sceNpScoreSetTimeout(PS3_HLE_PARAMS);
uint64_t sceNpScoreSetPlayerCharacterId(PS3_HLE_PARAMS);
uint64_t sceNpScoreAbortTransaction(PS3_HLE_PARAMS);
uint64_t sceNpScorePollAsync(PS3_HLE_PARAMS);
uint64_t sceNpScoreWaitAsync(PS3_HLE_PARAMS);
// The Async form is listed before the plain one, 0xF0B1E399 and 0x1672170E.
uint64_t sceNpScoreRecordScoreAsync(PS3_HLE_PARAMS);
uint64_t sceNpScoreRecordScore(PS3_HLE_PARAMS);
// sceNpSignaling
uint64_t sceNpSignalingInit(PS3_HLE_PARAMS);
uint64_t sceNpSignalingTerm(PS3_HLE_PARAMS);
uint64_t sceNpSignalingCreateCtx(PS3_HLE_PARAMS);
uint64_t sceNpSignalingDestroyCtx(PS3_HLE_PARAMS);
uint64_t sceNpSignalingActivateConnection(PS3_HLE_PARAMS);
uint64_t sceNpSignalingDeactivateConnection(PS3_HLE_PARAMS);
uint64_t sceNpSignalingGetConnectionStatus(PS3_HLE_PARAMS);
uint64_t sceNpSignalingGetConnectionInfo(PS3_HLE_PARAMS);
// Local and peer network information are two rows, 0x9AD7FBD1 and 0x75EB50CB.
uint64_t sceNpSignalingGetLocalNetInfo(PS3_HLE_PARAMS);
uint64_t sceNpSignalingGetPeerNetInfo(PS3_HLE_PARAMS);
// sceNpSns
uint64_t sceNpSnsInit(PS3_HLE_PARAMS);
uint64_t sceNpSnsTerm(PS3_HLE_PARAMS);
uint64_t sceNpSnsFbCheckThisUserAccount(PS3_HLE_PARAMS);
uint64_t sceNpSnsFbGetLongAccessToken(PS3_HLE_PARAMS);
uint64_t sceNpSnsFbPostFeedMessage(PS3_HLE_PARAMS);
uint64_t sceNpSnsCheckCallback(PS3_HLE_PARAMS);
// sceNpTrophy
uint64_t sceNpTrophySetStoragePath(PS3_HLE_PARAMS);
uint64_t sceNpTrophyInit(PS3_HLE_PARAMS);
uint64_t sceNpTrophyTerm(PS3_HLE_PARAMS);
// Contexts and handles are created and destroyed through separate pairs of rows, and registering a
// context is a further one.
uint64_t sceNpTrophyCreateContext(PS3_HLE_PARAMS);
uint64_t sceNpTrophyDestroyContext(PS3_HLE_PARAMS);
uint64_t sceNpTrophyCreateHandle(PS3_HLE_PARAMS);
uint64_t sceNpTrophyDestroyHandle(PS3_HLE_PARAMS);
uint64_t sceNpTrophyRegisterContext(PS3_HLE_PARAMS);
uint64_t sceNpTrophyGetRequiredDiskSpace(PS3_HLE_PARAMS);
uint64_t sceNpTrophyGetGameInfo(PS3_HLE_PARAMS);
uint64_t sceNpTrophyGetTrophyInfo(PS3_HLE_PARAMS);
uint64_t sceNpTrophyUnlockTrophy(PS3_HLE_PARAMS);
uint64_t sceNpTrophyGetTrophyUnlockState(PS3_HLE_PARAMS);
uint64_t sceNpTrophyGetGameProgress(PS3_HLE_PARAMS);
// sceNpTus
uint64_t sceNpTusInit(PS3_HLE_PARAMS);
uint64_t sceNpTusTerm(PS3_HLE_PARAMS);
uint64_t sceNpTusCreateCtx(PS3_HLE_PARAMS);
uint64_t sceNpTusDestroyCtx(PS3_HLE_PARAMS);
uint64_t sceNpTusSetVariable(PS3_HLE_PARAMS);
uint64_t sceNpTusGetVariable(PS3_HLE_PARAMS);
// Two variable calls combine steps in one name, TryAndSet and AddAndGet, and have rows apart from
// the plain set and get.
uint64_t sceNpTusTryAndSetVariable(PS3_HLE_PARAMS);
uint64_t sceNpTusAddAndGetVariable(PS3_HLE_PARAMS);
// Deletion is split by kind: this row is for variables, and sceNpTusDeleteMultiSlotData for data.
uint64_t sceNpTusDeleteMultiSlotVariable(PS3_HLE_PARAMS);
uint64_t sceNpTusSetData(PS3_HLE_PARAMS);
uint64_t sceNpTusGetData(PS3_HLE_PARAMS);
uint64_t sceNpTusDeleteMultiSlotData(PS3_HLE_PARAMS);
uint64_t sceNpTusPollAsync(PS3_HLE_PARAMS);
uint64_t sceNpTusWaitAsync(PS3_HLE_PARAMS);
uint64_t sceNpTusAbortRequest(PS3_HLE_PARAMS);
// sceNpUtil
uint64_t sceNpUtilBandwidthTestInitStart(PS3_HLE_PARAMS);
uint64_t sceNpUtilBandwidthTestGetStatus(PS3_HLE_PARAMS);
uint64_t sceNpUtilBandwidthTestShutdown(PS3_HLE_PARAMS);
uint64_t sceNpUtilBandwidthTestAbort(PS3_HLE_PARAMS);
uint64_t sceNpUtilGetNpEnv(PS3_HLE_PARAMS);
uint64_t sceNpUtilSetNpEnv(PS3_HLE_PARAMS);
uint64_t sceNpUtilCheckOnlineId(PS3_HLE_PARAMS);
uint64_t sceNpUtilGetParentalControlInfo(PS3_HLE_PARAMS);
// The plain comparison and the one with InOrder are separate handlers, 0xD208F91D and 0xF5FF5F31.
uint64_t sceNpUtilCmpNpId(PS3_HLE_PARAMS);
uint64_t sceNpUtilCmpNpIdInOrder(PS3_HLE_PARAMS);
// sys_net
uint64_t sys_net_initialize_network_ex(PS3_HLE_PARAMS);
// The group's rows are registered here. The composition root's net_offline hook calls
// sys_net_register_offline_rows as well, so this table is not the whole of the network
// registration.
uint64_t sys_net_finalize_network(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_socket(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_close(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_bind(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_listen(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_accept(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_connect(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_shutdown(PS3_HLE_PARAMS);
// Sending has a plain and a to form, receiving a plain and a from form; each is its own row.
uint64_t sys_net_bnet_send(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_sendto(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_recv(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_recvfrom(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_setsockopt(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_getsockopt(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_getsockname(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_getpeername(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_poll(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_select(PS3_HLE_PARAMS);
// Three conversions from text to an address have rows, pton, aton and addr, and ntoa goes the
// other way.
uint64_t sys_net_bnet_inet_pton(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_inet_aton(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_inet_addr(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_inet_ntoa(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_gethostbyname(PS3_HLE_PARAMS);
uint64_t sys_net_errno_loc(PS3_HLE_PARAMS);
// sysPrxForUser
uint64_t sys_lwmutex_reset_all(PS3_HLE_PARAMS);
// Registered as "sys_process_exit". The host's side of an exit is the flag and code that the
// composition root reads in process_exit_code.
uint64_t hle_sys_process_exit(PS3_HLE_PARAMS);
uint64_t hle_sys_process_getpid(PS3_HLE_PARAMS);
uint64_t sys_process_get_number_of_object(PS3_HLE_PARAMS);
// The longest registered name of the group, again without the hle_ of its symbol.
uint64_t hle_sys_process_is_spu_lock_line_reservation_address(PS3_HLE_PARAMS);
uint64_t _sys_printf(PS3_HLE_PARAMS);
uint64_t _sys_trap_process(PS3_HLE_PARAMS);
// The string and memory helpers keep a leading underscore in symbol and registered name alike;
// they are the guest's own versions and not the host C library's.
uint64_t _sys_sprintf(PS3_HLE_PARAMS);
uint64_t _sys_snprintf(PS3_HLE_PARAMS);
uint64_t _sys_strlen(PS3_HLE_PARAMS);
uint64_t _sys_strncpy(PS3_HLE_PARAMS);
uint64_t _sys_strcat(PS3_HLE_PARAMS);
uint64_t _sys_strcmp(PS3_HLE_PARAMS);
uint64_t _sys_strcpy(PS3_HLE_PARAMS);
uint64_t _sys_strncat(PS3_HLE_PARAMS);
uint64_t _sys_strncmp(PS3_HLE_PARAMS);
uint64_t _sys_memset(PS3_HLE_PARAMS);
uint64_t _sys_memcpy(PS3_HLE_PARAMS);
uint64_t _sys_memcmp(PS3_HLE_PARAMS);
uint64_t _sys_toupper(PS3_HLE_PARAMS);
uint64_t _sys_tolower(PS3_HLE_PARAMS);
// The names with no leading underscore resume here.
uint64_t sys_ppu_thread_once(PS3_HLE_PARAMS);
// Create, lock, trylock and unlock have the hle_ prefix, but sys_lwmutex_destroy does not. Search
// by registered name to find all five.
uint64_t hle_sys_lwmutex_create(PS3_HLE_PARAMS);
uint64_t hle_sys_lwmutex_lock(PS3_HLE_PARAMS);
uint64_t hle_sys_lwmutex_trylock(PS3_HLE_PARAMS);
uint64_t hle_sys_lwmutex_unlock(PS3_HLE_PARAMS);
uint64_t sys_lwmutex_destroy(PS3_HLE_PARAMS);
uint64_t hle_sys_lwcond_create(PS3_HLE_PARAMS);
uint64_t hle_sys_lwcond_signal(PS3_HLE_PARAMS);
uint64_t hle_sys_lwcond_signal_all(PS3_HLE_PARAMS);
uint64_t hle_sys_lwcond_wait(PS3_HLE_PARAMS);
// Unlike the mutex's, the condition variable's destroy handler has the prefix, as do its four
// siblings.
uint64_t hle_sys_lwcond_destroy(PS3_HLE_PARAMS);
// Two heap families are served side by side: sys_heap_ names here and _sys_heap_ names below.
// Creation, for example, is 0xB142F46D in this one and 0xB2FCF2C8 in the other.
uint64_t sys_heap_create_heap(PS3_HLE_PARAMS);
uint64_t sys_heap_destroy_heap(PS3_HLE_PARAMS);
uint64_t sys_heap_malloc(PS3_HLE_PARAMS);
uint64_t sys_heap_free(PS3_HLE_PARAMS);
uint64_t sys_heap_memalign(PS3_HLE_PARAMS);
// A third creation row, 0x90AF992C, with its own handler.
uint64_t sys_heap_create_heap_ret(PS3_HLE_PARAMS);
uint64_t _sys_heap_create_heap(PS3_HLE_PARAMS);
// The underscored family says delete where the first says destroy, so the two names do not
// correspond letter for letter.
uint64_t _sys_heap_delete_heap(PS3_HLE_PARAMS);
// These four take no Heap in their names and stand apart from the _sys_heap_ ones that follow.
uint64_t _sys_malloc(PS3_HLE_PARAMS);
uint64_t _sys_memalign(PS3_HLE_PARAMS);
uint64_t _sys_free(PS3_HLE_PARAMS);
uint64_t _sys_realloc(PS3_HLE_PARAMS);
uint64_t _sys_heap_malloc(PS3_HLE_PARAMS);
uint64_t _sys_heap_memalign(PS3_HLE_PARAMS);
uint64_t _sys_heap_free(PS3_HLE_PARAMS);
uint64_t sys_prx_exitspawn_with_level(PS3_HLE_PARAMS);
uint64_t sys_prx_get_module_id_by_name(PS3_HLE_PARAMS);
uint64_t sys_get_random_number(PS3_HLE_PARAMS);
uint64_t sys_process_get_paramsfo(PS3_HLE_PARAMS);
uint64_t sys_interrupt_tag_create(PS3_HLE_PARAMS);
// Tags have a create and destroy pair, and interrupt threads three more calls, all with separate
// rows.
uint64_t sys_interrupt_tag_destroy(PS3_HLE_PARAMS);
uint64_t sys_interrupt_thread_establish(PS3_HLE_PARAMS);
uint64_t sys_interrupt_thread_disestablish(PS3_HLE_PARAMS);
uint64_t sys_interrupt_thread_eoi(PS3_HLE_PARAMS);
// sys_rsx
uint64_t hle_sys_rsx_init(PS3_HLE_PARAMS);
// The one handler here that takes the guest's register context instead of the common parameters.
// It cannot go into k_rows, whose function field has the plain type, and is registered by a call
// of its own.
void ps3_savedata_list_auto_load(ppu_context* ctx);

// Each row gives the NID by which the guest imports a function, the name, and the handler. The
// bound must equal the number of rows: one more row does not compile, while one fewer leaves a
// zeroed entry that the loop below would still register. The counts in the headings add up to
// 1212, from cellAdec's 17 to the single row of sys_rsx.
static const ps3_hle_entry k_rows[1212] = {
    // cellAdec (17)
    {0x7E4A4A49u, "cellAdecQueryAttr", cellAdecQueryAttr},
    {0xD00A6988u, "cellAdecOpen", cellAdecOpen},
    {0x847D2380u, "cellAdecClose", cellAdecClose},
    {0x487B613Eu, "cellAdecStartSeq", cellAdecStartSeq},
    {0xE2EA549Bu, "cellAdecEndSeq", cellAdecEndSeq},
    {0x1529E506u, "cellAdecDecodeAu", cellAdecDecodeAu},
    {0x97FF2AF1u, "cellAdecGetPcm", cellAdecGetPcm},
    {0xBD75F78Bu, "cellAdecGetPcmItem", cellAdecGetPcmItem},
    {0x432D49C0u, "cellAdecAtrac3pOpen", cellAdecAtrac3pOpen},
    {0x3060A1C3u, "cellAdecAtrac3pClose", cellAdecAtrac3pClose},
    {0xE86A6FCEu, "cellAdecAtrac3pDecode", cellAdecAtrac3pDecode},
    {0xBD7C5A85u, "cellAdecAtrac3pReset", cellAdecAtrac3pReset},
    {0x321FBA35u, "cellAdecAtrac3pGetPcmInfo", cellAdecAtrac3pGetPcmInfo},
    {0xD2ACCF92u, "cellAdecCelp8Open", cellAdecCelp8Open},
    {0x34618B1Au, "cellAdecCelp8Close", cellAdecCelp8Close},
    {0x9B1356D6u, "cellAdecCelp8Decode", cellAdecCelp8Decode},
    {0xDEF233AFu, "cellAdecCelp8Reset", cellAdecCelp8Reset},
    // cellAtrac (15)
    {0x66AFC68Eu, "cellAtracSetDataAndGetMemSize", cellAtracSetDataAndGetMemSize},
    {0xFA293E88u, "cellAtracCreateDecoder", cellAtracCreateDecoder},
    {0x2642D4CCu, "cellAtracCreateDecoderExt", cellAtracCreateDecoderExt},
    {0x761CB9BEu, "cellAtracDeleteDecoder", cellAtracDeleteDecoder},
    {0x8EB0E65Fu, "cellAtracDecode", cellAtracDecode},
    {0xDFAB73AAu, "cellAtracGetRemainFrame", cellAtracGetRemainFrame},
    {0x0F9667B6u, "cellAtracGetChannel", cellAtracGetChannel},
    {0x5F62D546u, "cellAtracGetMaxSample", cellAtracGetMaxSample},
    {0x4797D1FFu, "cellAtracGetNextSample", cellAtracGetNextSample},
    {0xCF01D5D4u, "cellAtracGetSoundInfo", cellAtracGetSoundInfo},
    {0x7B22E672u, "cellAtracGetNextDecodePosition", cellAtracGetNextDecodePosition},
    {0x006016DAu, "cellAtracGetBitrate", cellAtracGetBitrate},
    {0xAB6B6DBFu, "cellAtracGetLoopInfo", cellAtracGetLoopInfo},
    {0x78BA5C41u, "cellAtracSetLoopNum", cellAtracSetLoopNum},
    {0x7772EB2Bu, "cellAtracResetPlayPosition", cellAtracResetPlayPosition},
    // cellAudio (24)
    {0xEDC21FD4u, "cellAudioHostStallBegin", hle_cellAudioHostStallBegin},
    {0x5D4FD23Bu, "cellAudioHostStallEnd", hle_cellAudioHostStallEnd},
    {0x0B168F92u, "cellAudioInit", cellAudioInit},
    {0xCA5AC370u, "cellAudioQuit", hle_cellAudioQuit},
    {0xCD7BC431u, "cellAudioPortOpen", cellAudioPortOpen},
    {0x4129FE2Du, "cellAudioPortClose", cellAudioPortClose},
    {0x89BE28F2u, "cellAudioPortStart", cellAudioPortStart},
    {0x5B1E2C73u, "cellAudioPortStop", cellAudioPortStop},
    {0xE4046AFEu, "cellAudioGetPortBlockTag", cellAudioGetPortBlockTag},
    {0x4109D08Cu, "cellAudioGetPortTimestamp", cellAudioGetPortTimestamp},
    {0x04AF134Eu, "cellAudioCreateNotifyEventQueue", cellAudioCreateNotifyEventQueue},
    {0x377E0CD9u, "cellAudioSetNotifyEventQueue", cellAudioSetNotifyEventQueue},
    {0xFF3626FDu, "cellAudioRemoveNotifyEventQueue", cellAudioRemoveNotifyEventQueue},
    {0x74A66AF0u, "cellAudioGetPortConfig", cellAudioGetPortConfig},
    {0xB8EF8006u, "cellAudioPortGetStatus", cellAudioPortGetStatus},
    {0x5676F81Cu, "cellAudioSetPersonalDevice", cellAudioSetPersonalDevice},
    {0x28BC1409u, "cellAudioUnsetPersonalDevice", cellAudioUnsetPersonalDevice},
    {0xC01B4E7Cu, "cellAudioOutGetSoundAvailability", cellAudioOutGetSoundAvailability},
    {0x2BEAC488u, "cellAudioOutGetSoundAvailability2", cellAudioOutGetSoundAvailability2},
    {0x7663E368u, "cellAudioOutGetDeviceInfo", cellAudioOutGetDeviceInfo},
    {0xED5D96AFu, "cellAudioOutGetConfiguration", cellAudioOutGetConfiguration},
    {0xF4E3CAA0u, "cellAudioOutGetState", cellAudioOutGetState},
    {0xC96E89E9u, "cellAudioOutSetCopyControl", cellAudioOutSetCopyControl},
    {0xE5E2B09Du, "cellAudioOutGetNumberOfDevice", cellAudioOutGetNumberOfDevice},
    // cellAvconfExt (4)
    {0x655A0364u, "cellVideoOutGetGamma", cellVideoOutGetGamma},
    {0xC7020F62u, "cellVideoOutSetGamma", cellVideoOutSetGamma},
    {0x9B534DBAu, "cellAvconfExt_display_gamma", hle_cellAvconfExt_display_gamma},
    {0x4692AB35u, "cellAudioOutConfigure", cellAudioOutConfigure},
    // cellBGDL (8)
    {0xDCDC5136u, "cellBgdlInit", cellBgdlInit},
    {0x6F08436Au, "cellBgdlTerm", cellBgdlTerm},
    {0x77EB5378u, "cellBgdlGetInfo", cellBgdlGetInfo},
    {0xA52AC9E0u, "cellBgdlGetList", cellBgdlGetList},
    {0x8B389EDBu, "cellBgdlStartDownload", cellBgdlStartDownload},
    {0x1FBDCFE9u, "cellBgdlPauseDownload", cellBgdlPauseDownload},
    {0x9B07811Bu, "cellBgdlResumeDownload", cellBgdlResumeDownload},
    {0x36BAE796u, "cellBgdlCancelDownload", cellBgdlCancelDownload},
    // cellCamera (22)
    {0xBF47C5DDu, "cellCameraInit", cellCameraInit},
    {0x5AD46570u, "cellCameraEnd", cellCameraEnd},
    {0x5D25F866u, "cellCameraOpenEx", cellCameraOpenEx},
    {0x85E1B8DAu, "cellCameraOpen", cellCameraOpen},
    {0x7DAC520Cu, "cellCameraGetBufferSize", cellCameraGetBufferSize},
    {0x379C5DD6u, "cellCameraClose", cellCameraClose},
    {0x81F83DB9u, "cellCameraReset", cellCameraReset},
    {0x456DC4AAu, "cellCameraStart", cellCameraStart},
    {0x02F5CED0u, "cellCameraStop", cellCameraStop},
    {0x3845D39Bu, "cellCameraRead", cellCameraRead},
    {0x21FC151Fu, "cellCameraReadEx", cellCameraReadEx},
    {0x8CA53DDEu, "cellCameraIsAvailable", cellCameraIsAvailable},
    {0x7E063BBCu, "cellCameraIsAttached", cellCameraIsAttached},
    {0xFA160F24u, "cellCameraIsOpen", cellCameraIsOpen},
    {0x5EEBF24Eu, "cellCameraIsStarted", cellCameraIsStarted},
    {0x58BC5870u, "cellCameraGetType", cellCameraGetType},
    {0x8CD56EEEu, "cellCameraSetAttribute", cellCameraSetAttribute},
    {0x532B8AAAu, "cellCameraGetAttribute", cellCameraGetAttribute},
    {0x5F9D1810u, "cellCameraSetNotifyCallback", cellCameraSetNotifyCallback},
    {0x1B5689EFu, "cellCameraRemoveNotifyCallback", cellCameraRemoveNotifyCallback},
    {0xA7FD2F5Bu, "cellCameraSetNotifyEventQueue2", cellCameraSetNotifyEventQueue2},
    {0x44673F07u, "cellCameraRemoveNotifyEventQueue2", cellCameraRemoveNotifyEventQueue2},
    // cellDaisy (9)
    {0x83F62262u, "cellDaisyPipeAttributeInitialize", cellDaisyPipeAttributeInitialize},
    {0x08BEC8F1u, "cellDaisyCreatePipe", cellDaisyCreatePipe},
    {0x7D71F9A5u, "cellDaisyDestroyPipe", cellDaisyDestroyPipe},
    {0x39B985C6u, "cellDaisyPipePush", cellDaisyPipePush},
    {0x8D2C3A8Du, "cellDaisyPipeTryPush", cellDaisyPipeTryPush},
    {0x11AF7955u, "cellDaisyPipePop", cellDaisyPipePop},
    {0xD7F96E8Bu, "cellDaisyPipeTryPop", cellDaisyPipeTryPop},
    {0x01DFAB5Fu, "cellDaisyPipeGetCount", cellDaisyPipeGetCount},
    {0x93F996CDu, "cellDaisyPipeGetFreeCount", cellDaisyPipeGetFreeCount},
    // cellDmux (11)
    {0x68492DE9u, "cellDmuxOpen", cellDmuxOpen},
    {0x8C692521u, "cellDmuxClose", cellDmuxClose},
    {0x7B56DC3Fu, "cellDmuxEnableEs", cellDmuxEnableEs},
    {0x05371C8Du, "cellDmuxDisableEs", cellDmuxDisableEs},
    {0x04E7499Fu, "cellDmuxSetStream", cellDmuxSetStream},
    {0x5D345DE9u, "cellDmuxResetStream", cellDmuxResetStream},
    {0xCCFF1284u, "cellDmuxResetStreamAndWaitDone", cellDmuxResetStreamAndWaitDone},
    {0x42C716B5u, "cellDmuxGetAu", cellDmuxGetAu},
    {0x2750C5E0u, "cellDmuxPeekAu", cellDmuxPeekAu},
    {0x24EA6474u, "cellDmuxReleaseAu", cellDmuxReleaseAu},
    {0xEBB3B2BDu, "cellDmuxFlushEs", cellDmuxFlushEs},
    // cellFiber (13)
    {0x55870804u, "_cellFiberPpuInitialize", _cellFiberPpuInitialize},
    {0x9E25C72Du, "_cellFiberPpuSchedulerAttributeInitialize", _cellFiberPpuSchedulerAttributeInitialize},
    {0xC11F8056u, "_cellFiberPpuAttributeInitialize", _cellFiberPpuAttributeInitialize},
    {0xEE3B604Du, "cellFiberPpuInitializeScheduler", cellFiberPpuInitializeScheduler},
    {0x8B6BAA01u, "cellFiberPpuFinalizeScheduler", cellFiberPpuFinalizeScheduler},
    {0x7C2F4034u, "cellFiberPpuCreateFiber", cellFiberPpuCreateFiber},
    {0x12B1ACF0u, "cellFiberPpuRunFibers", cellFiberPpuRunFibers},
    {0x6C164B3Bu, "cellFiberPpuWaitSignal", cellFiberPpuWaitSignal},
    {0x8AFB8356u, "cellFiberPpuSendSignal", cellFiberPpuSendSignal},
    {0x0C44F441u, "cellFiberPpuYield", cellFiberPpuYield},
    {0xFA8D5F95u, "cellFiberPpuExit", cellFiberPpuExit},
    {0x5D9A7034u, "cellFiberPpuSelf", cellFiberPpuSelf},
    {0xA6004249u, "cellFiberPpuJoinFiber", cellFiberPpuJoinFiber},
    // cellFont (31)
    {0x36AFFB85u, "cellFontInit", cellFontInit},
    {0xF03DCC29u, "cellFontInitializeWithRevision", cellFontInitializeWithRevision},
    {0x7AB47F7Eu, "cellFontEnd", cellFontEnd},
    {0x0A7306A4u, "cellFontOpenFontFile", cellFontOpenFontFile},
    {0x9E19072Bu, "cellFontOpenFontMemory", cellFontOpenFontMemory},
    {0xA885CC9Bu, "cellFontOpenFontset", cellFontOpenFontset},
    {0xB276F1F6u, "cellFontCloseFont", cellFontCloseFont},
    {0x6CFADA83u, "cellFontSetFontOpenMode", cellFontSetFontOpenMode},
    {0x042E74E3u, "cellFontCreateRenderer", cellFontCreateRenderer},
    {0x21EBB248u, "cellFontDestroyRenderer", cellFontDestroyRenderer},
    {0x66A23100u, "cellFontBindRenderer", cellFontBindRenderer},
    {0xF16379FAu, "cellFontUnbindRenderer", cellFontUnbindRenderer},
    {0x297F0E93u, "cellFontSetScalePixel", cellFontSetScalePixel},
    {0x25253FE4u, "cellFontSetEffectWeight", cellFontSetEffectWeight},
    {0x8657C8F5u, "cellFontSetEffectSlant", cellFontSetEffectSlant},
    {0x1387C45Cu, "cellFontGetHorizontalLayout", cellFontGetHorizontalLayout},
    {0x2DA9FD9Du, "cellFontGetRenderCharGlyphMetrics", cellFontGetRenderCharGlyphMetrics},
    {0x700E6223u, "cellFontGetRenderCharGlyphMetricsVertical", cellFontGetRenderCharGlyphMetricsVertical},
    {0x88BE4799u, "cellFontRenderCharGlyphImage", cellFontRenderCharGlyphImage},
    {0x227E1E3Cu, "cellFontSetupRenderScalePixel", cellFontSetupRenderScalePixel},
    {0x685F0F17u, "cellFontFTInit", cellFontFTInit},
    {0xF8497DF4u, "cellFontFTEnd", cellFontFTEnd},
    {0x554168FAu, "cellFontFTOpenFontFile", cellFontFTOpenFontFile},
    {0xF6AEBB2Cu, "cellFontFTOpenFontMemory", cellFontFTOpenFontMemory},
    {0x1D47F9C6u, "cellFontFTCloseFont", cellFontFTCloseFont},
    {0x2969DFB0u, "cellFontFTSetFontSize", cellFontFTSetFontSize},
    {0xBB8F466Bu, "cellFontFTGetFontMetrics", cellFontFTGetFontMetrics},
    {0x11EA63FCu, "cellFontFTGetGlyphMetrics", cellFontFTGetGlyphMetrics},
    {0x60FD9AB2u, "cellFontFTRenderGlyph", cellFontFTRenderGlyph},
    {0x645AAD6Du, "cellFontFTGetCharGlyphCode", cellFontFTGetCharGlyphCode},
    {0x6A0DD321u, "cellFontFTGetKerning", cellFontFTGetKerning},
    // cellFreeType (4)
    {0xE6A80E19u, "cellFreeTypeInit", cellFreeTypeInit},
    {0x2831C70Au, "cellFreeTypeEnd", cellFreeTypeEnd},
    {0x394BA4AEu, "cellFreeTypeGetVersion", cellFreeTypeGetVersion},
    {0xF7B4FACDu, "cellFreeTypeGetLibrary", cellFreeTypeGetLibrary},
    // cellFs (27)
    {0x273EEE29u, "cellfs_set_root_path", hle_cellfs_set_root_path},
    {0xEC4C95BBu, "cellfs_add_path_mapping", hle_cellfs_add_path_mapping},
    {0x49D0EB77u, "cellfs_translate_path", hle_cellfs_translate_path},
    {0x718BF5F8u, "cellFsOpen", cellFsOpen},
    {0x2CB51F0Du, "cellFsClose", cellFsClose},
    {0x4D5FF8E2u, "cellFsRead", cellFsRead},
    {0xECDCF2ABu, "cellFsWrite", cellFsWrite},
    {0xA397D042u, "cellFsLseek", cellFsLseek},
    {0xEF3EFA34u, "cellFsFstat", cellFsFstat},
    {0x7DE6DCEDu, "cellFsStat", cellFsStat},
    {0xC9DC3AC5u, "cellFsTruncate", cellFsTruncate},
    {0x0E2939E5u, "cellFsFtruncate", cellFsFtruncate},
    {0x1A108AB7u, "cellFsGetBlockSize", cellFsGetBlockSize},
    {0xAA3B4BCDu, "cellFsGetFreeSize", cellFsGetFreeSize},
    {0x99406D0Bu, "cellFsChmod", cellFsChmod},
    {0x3F61245Cu, "cellFsOpendir", cellFsOpendir},
    {0x5C74903Du, "cellFsReaddir", cellFsReaddir},
    {0xFF42DCC3u, "cellFsClosedir", cellFsClosedir},
    {0xBA901FE6u, "cellFsMkdir", cellFsMkdir},
    {0xF12EECC8u, "cellFsRename", cellFsRename},
    {0x7F4677A8u, "cellFsUnlink", cellFsUnlink},
    {0xC253596Eu, "cellFsUtilMkdirAll", cellFsUtilMkdirAll},
    {0x1D57E644u, "cellFsUtilGetFileSize", cellFsUtilGetFileSize},
    {0xBE725260u, "cellFsUtilReadFile", cellFsUtilReadFile},
    {0xF521499Au, "cellFsUtilWriteFile", cellFsUtilWriteFile},
    {0xE42EED32u, "cellFsUtilCopyFile", cellFsUtilCopyFile},
    {0xE7D28171u, "cellFsUtilExists", cellFsUtilExists},
    // cellGame (33)
    {0xA0E815E7u, "cellGame_set_title_id", hle_cellGame_set_title_id},
    {0x50953E8Eu, "cellGame_set_title", hle_cellGame_set_title},
    {0x8711E26Eu, "cellGame_get_title", hle_cellGame_get_title},
    {0x202991FFu, "cellGame_set_content_path", hle_cellGame_set_content_path},
    {0x61887BCFu, "cellGame_init_from_paramsfo", hle_cellGame_init_from_paramsfo},
    {0x081978C0u, "cellGame_get_title_id", hle_cellGame_get_title_id},
    {0x0376AC12u, "cellGame_get_hdd_title_id", hle_cellGame_get_hdd_title_id},
    {0xF52639EAu, "cellGameBootCheck", cellGameBootCheck},
    {0x70ACEC67u, "cellGameContentPermit", cellGameContentPermit},
    {0xDB9819F3u, "cellGameDataCheck", cellGameDataCheck},
    {0xC9645C41u, "cellGameDataCheckCreate2", cellGameDataCheckCreate2},
    {0xE7951DEEu, "cellGameDataCheckCreate", cellGameDataCheckCreate},
    {0x9117DF20u, "cellHddGameCheck", cellHddGameCheck},
    {0xDAA5CD20u, "cellGameSetParamString", cellGameSetParamString},
    {0xB7A45CAFu, "cellGameGetParamInt", cellGameGetParamInt},
    {0x3A5D726Au, "cellGameGetParamString", cellGameGetParamString},
    {0x42A2E133u, "cellGameCreateGameData", cellGameCreateGameData},
    {0xB367C6E3u, "cellGameDeleteGameData", cellGameDeleteGameData},
    {0xEF9D42D5u, "cellGameGetSizeKB", cellGameGetSizeKB},
    {0xA80BF223u, "cellGameGetLocalWebContentPath", cellGameGetLocalWebContentPath},
    {0xB0A1F8C6u, "cellGameContentErrorDialog", cellGameContentErrorDialog},
    {0x38579EC9u, "cellGameSetExitParam", cellGameSetExitParam},
    {0x8D02992Au, "cellGameGetExitParam", cellGameGetExitParam},
    {0x9F116A1Eu, "cellGameExitToShelf", cellGameExitToShelf},
    {0xF6ACD0BCu, "cellGameGetBootGameInfo", cellGameGetBootGameInfo},
    {0x0E5285C9u, "cellGameRecordingInit", cellGameRecordingInit},
    {0x15A1D256u, "cellGameRecordingEnd", cellGameRecordingEnd},
    {0xAB8C74D3u, "cellGameRecordingStart", cellGameRecordingStart},
    {0x18DF6629u, "cellGameRecordingStop", cellGameRecordingStop},
    {0xC2B3DDA5u, "cellGameRecordingPause", cellGameRecordingPause},
    {0xD2B5C59Fu, "cellGameRecordingResume", cellGameRecordingResume},
    {0xB5C7D151u, "cellGameRecordingIsRecording", cellGameRecordingIsRecording},
    {0x9B0CC473u, "cellGameRecordingGetDuration", cellGameRecordingGetDuration},
    // cellGcmSys (99)
    {0x0F2A6298u, "cellGcm_flip_request_count", hle_cellGcm_flip_request_count},
    {0x3B39A7AFu, "cellGcm_take_flip_pending", hle_cellGcm_take_flip_pending},
    {0xB477F06Au, "cellGcmInit", cellGcmInit},
    {0xB16E457Du, "cellGcmSetupContext", hle_cellGcmSetupContext},
    {0xE315A0B2u, "cellGcmGetConfiguration", cellGcmGetConfiguration},
    {0xA547ADDEu, "cellGcmGetControlRegister", cellGcmGetControlRegister},
    {0xC8F3BD09u, "cellGcmGetCurrentField", cellGcmGetCurrentField},
    {0x4AE8D215u, "cellGcmSetFlipMode", cellGcmSetFlipMode},
    {0x983FB9AAu, "cellGcmSetWaitFlip", cellGcmSetWaitFlip},
    {0xDF6476BDu, "cellGcmSetWaitFlipUnsafe", cellGcmSetWaitFlipUnsafe},
    {0xB2E761D4u, "cellGcmResetFlipStatus", cellGcmResetFlipStatus},
    {0x72A577CEu, "cellGcmGetFlipStatus", cellGcmGetFlipStatus},
    {0x37C6880Du, "cellGcm_request_tick", cellGcm_request_tick},
    {0x519386B9u, "cellGcmTickVBlank", hle_cellGcmTickVBlank},
    {0x23BB5407u, "cellGcmTickFlip", hle_cellGcmTickFlip},
    {0xE0252286u, "cellGcm_take_flip_pending_synced", cellGcm_take_flip_pending_synced},
    {0xAD1F71FCu, "cellGcm_fifo_kick_event", cellGcm_fifo_kick_event},
    {0x9D310E99u, "cellGcm_fifo_kick_wait", hle_cellGcm_fifo_kick_wait},
    {0x08599C71u, "cellGcm_fifo_has_commands", hle_cellGcm_fifo_has_commands},
    {0x574A78E2u, "cellGcm_ref_on_poll", hle_cellGcm_ref_on_poll},
    {0x89626052u, "cellGcm_rsx_process_fifo", hle_cellGcm_rsx_process_fifo},
    {0xD4FCAC93u, "cellGcm_rsx_process_fifo_sync", hle_cellGcm_rsx_process_fifo_sync},
    {0x6CBB16D4u, "cellGcm_fifo_recycle", hle_cellGcm_fifo_recycle},
    {0xD90D9497u, "cellGcm_replay_display_buffers_to_engine", cellGcm_replay_display_buffers_to_engine},
    {0xA53D12AEu, "cellGcmSetDisplayBuffer", cellGcmSetDisplayBuffer},
    {0x00E536BFu, "cellGcmOffsetIsDisplay", cellGcmOffsetIsDisplay},
    {0xB4198636u, "cellGcm_display_buffer_count", cellGcm_display_buffer_count},
    {0x5C770579u, "cellGcmSetFlipCommand", cellGcmSetFlipCommand},
    {0xDC09357Eu, "cellGcmSetFlip", cellGcmSetFlip},
    {0x2B827690u, "cellGcmSetFlipCommandWithWaitLabel", cellGcmSetFlipCommandWithWaitLabel},
    {0x0B4B62D5u, "cellGcmSetPrepareFlip", cellGcmSetPrepareFlip},
    {0x371674CFu, "cellGcmGetDisplayBufferByFlipIndex", cellGcmGetDisplayBufferByFlipIndex},
    {0x93806525u, "cellGcmGetCurrentDisplayBufferId", cellGcmGetCurrentDisplayBufferId},
    {0xA41EF7E8u, "cellGcmSetFlipHandler", cellGcmSetFlipHandler},
    {0xA91B0402u, "cellGcmSetVBlankHandler", cellGcmSetVBlankHandler},
    {0xDC494430u, "cellGcmSetSecondVHandler", cellGcmSetSecondVHandler},
    {0x06EDEA9Eu, "cellGcmSetUserHandler", cellGcmSetUserHandler},
    {0x63387071u, "cellGcmGetLastFlipTime", cellGcmGetLastFlipTime},
    {0x2922AED0u, "cellGcmGetOffsetTable", cellGcmGetOffsetTable},
    {0x21AC3697u, "cellGcmAddressToOffset", cellGcmAddressToOffset},
    {0xA114EC67u, "cellGcmMapMainMemory", cellGcmMapMainMemory},
    {0x63441CB4u, "cellGcmMapEaIoAddress", cellGcmMapEaIoAddress},
    {0x626E8518u, "cellGcmMapEaIoAddressWithFlags", cellGcmMapEaIoAddressWithFlags},
    {0xEFD00F54u, "cellGcmUnmapEaIoAddress", cellGcmUnmapEaIoAddress},
    {0xDB23E867u, "cellGcmUnmapIoAddress", cellGcmUnmapIoAddress},
    {0x2A6FBA9Cu, "cellGcmIoOffsetToAddress", cellGcmIoOffsetToAddress},
    {0xADE97E01u, "cellGcmResolveOffset", hle_cellGcmResolveOffset},
    {0x0EDE3658u, "cellGcmResolveIO", hle_cellGcmResolveIO},
    {0xAE830CC7u, "cellGcmResolveLocated", hle_cellGcmResolveLocated},
    {0xF80196C1u, "cellGcmGetLabelAddress", cellGcmGetLabelAddress},
    {0x9A0159AFu, "cellGcmGetReportDataAddress", cellGcmGetReportDataAddress},
    {0x99D397ACu, "cellGcmGetReport", cellGcmGetReport},
    {0x5A41C10Fu, "cellGcmGetTimeStamp", cellGcmGetTimeStamp},
    {0xD0B1D189u, "cellGcmSetTile", cellGcmSetTile},
    {0xD34A420Du, "cellGcmSetZcull", cellGcmSetZcull},
    {0x4524CCCDu, "cellGcmBindTile", cellGcmBindTile},
    {0x9DC04436u, "cellGcmBindZcull", cellGcmBindZcull},
    {0xD9B7653Eu, "cellGcmUnbindTile", cellGcmUnbindTile},
    {0xA75640E8u, "cellGcmUnbindZcull", cellGcmUnbindZcull},
    {0x055BD74Du, "cellGcmGetTiledPitchSize", cellGcmGetTiledPitchSize},
    {0x51C9D62Bu, "cellGcmSetDebugOutputLevel", cellGcmSetDebugOutputLevel},
    {0x21CEE035u, "cellGcmGetNotifyDataAddress", cellGcmGetNotifyDataAddress},
    {0x2AD4951Bu, "cellGcmGetTimeStampLocation", cellGcmGetTimeStampLocation},
    {0xBD100DBCu, "cellGcmSetTileInfo", cellGcmSetTileInfo},
    {0x9BA451E4u, "cellGcmSetDefaultFifoSize", cellGcmSetDefaultFifoSize},
    {0x21397818u, "_cellGcmSetFlipCommand", _cellGcmSetFlipCommand},
    {0xD8F88E1Au, "_cellGcmSetFlipCommandWithWaitLabel", _cellGcmSetFlipCommandWithWaitLabel},
    {0x8DD39C9Cu, "cellGcmCallback", cellGcmCallback},
    {0xDB769B32u, "cellGcmMapLocalMemory", cellGcmMapLocalMemory},
    {0x527C6439u, "cellGcmTerminate", cellGcmTerminate},
    {0xFB81C03Eu, "cellGcmGetMaxIoMapSize", cellGcmGetMaxIoMapSize},
    {0xA7EDE268u, "cellGcmReserveIoMapSize", cellGcmReserveIoMapSize},
    {0x3B9BD5BDu, "cellGcmUnreserveIoMapSize", cellGcmUnreserveIoMapSize},
    {0x723BBC7Eu, "cellGcmGetVBlankCount", cellGcmGetVBlankCount},
    {0x657571F7u, "cellGcmGetTileInfo", cellGcmGetTileInfo},
    {0xD9A0A879u, "cellGcmGetZcullInfo", cellGcmGetZcullInfo},
    {0x0E6B0DAEu, "cellGcmGetDisplayInfo", cellGcmGetDisplayInfo},
    {0xCAABD992u, "cellGcmInitDefaultFifoMode", cellGcmInitDefaultFifoMode},
    {0xBC982946u, "cellGcmSetDefaultCommandBuffer", cellGcmSetDefaultCommandBuffer},
    {0x1F61B3FFu, "cellGcmDumpGraphicsError", cellGcmDumpGraphicsError},
    {0x5E2EE0F0u, "cellGcmGetDefaultCommandWordSize", cellGcmGetDefaultCommandWordSize},
    {0x8CDF8C70u, "cellGcmGetDefaultSegmentWordSize", cellGcmGetDefaultSegmentWordSize},
    {0xACEE8542u, "cellGcmSetFlipImmediate", cellGcmSetFlipImmediate},
    {0xA47C09FFu, "cellGcmSetFlipStatus", cellGcmSetFlipStatus},
    {0xD01B570Du, "cellGcmSetGraphicsHandler", cellGcmSetGraphicsHandler},
    {0x0A862772u, "cellGcmSetQueueHandler", cellGcmSetQueueHandler},
    {0x4D7CE993u, "cellGcmSetSecondVFrequency", cellGcmSetSecondVFrequency},
    {0xFFE0160Eu, "cellGcmSetVBlankFrequency", cellGcmSetVBlankFrequency},
    {0x8BDE5EBFu, "cellGcmSetUserCommand", cellGcmSetUserCommand},
    {0xABD838A5u, "cellGcmQueueUserCommand", cellGcmQueueUserCommand},
    {0xBD6D60D9u, "cellGcmSetInvalidateTile", cellGcmSetInvalidateTile},
    {0x25B40AB4u, "cellGcmSortRemapEaIoAddress", cellGcmSortRemapEaIoAddress},
    {0x8572BCE2u, "cellGcmGetReportDataAddressLocation", cellGcmGetReportDataAddressLocation},
    {0xA6B180ACu, "cellGcmGetReportDataLocation", cellGcmGetReportDataLocation},
    {0x2D99A80Eu, "cellGcm_syscall_bringup", hle_cellGcm_syscall_bringup},
    {0x43E9F6E1u, "cellGcm_control_guest_addr", cellGcm_control_guest_addr},
    {0xB362F22Fu, "cellGcm_syscall_iomap", hle_cellGcm_syscall_iomap},
    {0xCFF1548Eu, "cellGcm_syscall_iounmap", hle_cellGcm_syscall_iounmap},
    {0xAD27624Cu, "cellGcm_syscall_set_fifo", hle_cellGcm_syscall_set_fifo},
    // cellGem (15)
    {0x13EA7C64u, "cellGemInit", cellGemInit},
    {0xE1F85A80u, "cellGemEnd", cellGemEnd},
    {0x9E1DFF96u, "cellGemGetInfo", cellGemGetInfo},
    {0x6441D38Du, "cellGemGetState", cellGemGetState},
    {0xFB5887F9u, "cellGemIsTrackableHue", cellGemIsTrackableHue},
    {0xC20DDA9Bu, "cellGemGetHue", cellGemGetHue},
    {0x928AC5F8u, "cellGemTrackHues", cellGemTrackHues},
    {0xAFA99EADu, "cellGemCalibrate", cellGemCalibrate},
    {0xFEE33481u, "cellGemGetStatusFlags", cellGemGetStatusFlags},
    {0x0ECD2261u, "cellGemUpdateStart", cellGemUpdateStart},
    {0x41AE9C31u, "cellGemUpdateFinish", cellGemUpdateFinish},
    {0xDE54E2FCu, "cellGemReset", cellGemReset},
    {0x1A2518A2u, "cellGemEnableMagnetometer", cellGemEnableMagnetometer},
    {0x4219DE31u, "cellGemEnableCameraPitchAngleCorrection", cellGemEnableCameraPitchAngleCorrection},
    {0x2E0A170Du, "cellGemGetMemorySize", cellGemGetMemorySize},
    // cellGifDec (7)
    {0xB60D42A5u, "cellGifDecCreate", cellGifDecCreate},
    {0xE74B2CB1u, "cellGifDecDestroy", cellGifDecDestroy},
    {0x75745079u, "cellGifDecOpen", cellGifDecOpen},
    {0xF0DA95DEu, "cellGifDecReadHeader", cellGifDecReadHeader},
    {0x41A90DC4u, "cellGifDecSetParameter", cellGifDecSetParameter},
    {0x44B1BC61u, "cellGifDecDecodeData", cellGifDecDecodeData},
    {0x116A7DA9u, "cellGifDecClose", cellGifDecClose},
    // cellHttp (27)
    {0x250C386Cu, "cellHttpInit", cellHttpInit},
    {0xD276FF1Fu, "cellHttpEnd", cellHttpEnd},
    {0x4E4EE53Au, "cellHttpCreateClient", cellHttpCreateClient},
    {0x980855ACu, "cellHttpDestroyClient", cellHttpDestroyClient},
    {0x052A80D9u, "cellHttpCreateTransaction", cellHttpCreateTransaction},
    {0x32F5CAE2u, "cellHttpDestroyTransaction", cellHttpDestroyTransaction},
    {0xA755B005u, "cellHttpSendRequest", cellHttpSendRequest},
    {0x61C90691u, "cellHttpRecvResponse", cellHttpRecvResponse},
    {0x10D0D7FCu, "cellHttpResponseGetStatusCode", cellHttpResponseGetStatusCode},
    {0x464FF889u, "cellHttpResponseGetContentLength", cellHttpResponseGetContentLength},
    {0xBEA17389u, "cellHttpResponseGetAllHeaders", cellHttpResponseGetAllHeaders},
    {0x9AD247F7u, "cellHttpGetResponseContentLength", cellHttpGetResponseContentLength},
    {0x1428E708u, "cellHttpGetStatusCode", cellHttpGetStatusCode},
    {0x762BB4D8u, "cellHttpSetResolveTimeOut", cellHttpSetResolveTimeOut},
    {0xFE33AE46u, "cellHttpSetConnectTimeOut", cellHttpSetConnectTimeOut},
    {0x1962B1F1u, "cellHttpSetSendTimeOut", cellHttpSetSendTimeOut},
    {0x8B8B08A9u, "cellHttpSetRecvTimeOut", cellHttpSetRecvTimeOut},
    {0xF5CD624Au, "cellHttpSetRequestContentLength", cellHttpSetRequestContentLength},
    {0x5C0816F6u, "cellHttpAddRequestHeader", cellHttpAddRequestHeader},
    {0xD505EB0Au, "cellHttpAbortTransaction", cellHttpAbortTransaction},
    {0x32FAAF58u, "cellHttpUtilParseUri", cellHttpUtilParseUri},
    {0x6F0F7667u, "cellHttpUtilBuildUri", cellHttpUtilBuildUri},
    {0x9003B1F2u, "cellHttpUtilEscapeUri", cellHttpUtilEscapeUri},
    {0x2763FD66u, "cellHttpUtilUnescapeUri", cellHttpUtilUnescapeUri},
    {0x44D756D6u, "cellHttpUtilFormUrlEncode", cellHttpUtilFormUrlEncode},
    {0x2F34D43Au, "cellHttpUtilBase64Encode", cellHttpUtilBase64Encode},
    {0xE2F97027u, "cellHttpUtilBase64Decode", cellHttpUtilBase64Decode},
    // cellHttps (7)
    {0x522180BCu, "cellHttpsInit", cellHttpsInit},
    {0xE6D4202Fu, "cellHttpsEnd", cellHttpsEnd},
    {0x8F94DFF4u, "cellHttpsSetCACert", cellHttpsSetCACert},
    {0x1013EFD0u, "cellHttpsSetClientCert", cellHttpsSetClientCert},
    {0xADC19A67u, "cellHttpsClearCerts", cellHttpsClearCerts},
    {0x312C5C33u, "cellHttpsSetVerifyLevel", cellHttpsSetVerifyLevel},
    {0x673799CFu, "cellHttpsGetCertInfo", cellHttpsGetCertInfo},
    // cellImeJp (10)
    {0x44608862u, "cellImeJpOpen", cellImeJpOpen},
    {0x46D1234Au, "cellImeJpClose", cellImeJpClose},
    {0x36D38701u, "cellImeJpReset", cellImeJpReset},
    {0xA0037021u, "cellImeJpSetInputMode", cellImeJpSetInputMode},
    {0x8938574Bu, "cellImeJpGetInputMode", cellImeJpGetInputMode},
    {0x02490BDCu, "cellImeJpAddChar", cellImeJpAddChar},
    {0x77217F6Cu, "cellImeJpBackspace", cellImeJpBackspace},
    {0xB77C5E00u, "cellImeJpConfirm", cellImeJpConfirm},
    {0x5CC1C767u, "cellImeJpGetInputString", cellImeJpGetInputString},
    {0x891908F3u, "cellImeJpGetConvertedString", cellImeJpGetConvertedString},
    // cellJpgDec and cellJpgEnc (12)
    {0xA7978F59u, "cellJpgDecCreate", cellJpgDecCreate},
    {0xD8EA91F8u, "cellJpgDecDestroy", cellJpgDecDestroy},
    {0x976CA5C2u, "cellJpgDecOpen", cellJpgDecOpen},
    {0x6D9EBCCFu, "cellJpgDecReadHeader", cellJpgDecReadHeader},
    {0xE08F3910u, "cellJpgDecSetParameter", cellJpgDecSetParameter},
    {0xAF8BB012u, "cellJpgDecDecodeData", cellJpgDecDecodeData},
    {0x9338A07Au, "cellJpgDecClose", cellJpgDecClose},
    {0x12D9B6C5u, "cellJpgEncQueryAttr", cellJpgEncQueryAttr},
    {0x9898E09Au, "cellJpgEncCreate", cellJpgEncCreate},
    {0xDDFC61F5u, "cellJpgEncDestroy", cellJpgEncDestroy},
    {0x39399DD4u, "cellJpgEncEncode", cellJpgEncEncode},
    {0x0CF2B78Bu, "cellJpgEncReset", cellJpgEncReset},
    // cellKb (8)
    {0x22C14B1Bu, "cellKb_keyEvent", hle_cellKb_keyEvent},
    {0x433F6EC0u, "cellKbInit", cellKbInit},
    {0xBFCE3285u, "cellKbEnd", cellKbEnd},
    {0x16B5D7ACu, "cellKbGetData", cellKbGetData},
    {0x2F1774D5u, "cellKbGetInfo", cellKbGetInfo},
    {0xDEEFDFA7u, "cellKbSetReadMode", cellKbSetReadMode},
    {0xA5F85E4Du, "cellKbSetCodeType", cellKbSetCodeType},
    {0x2073B7F6u, "cellKbClearBuf", cellKbClearBuf},
    // cellKey2char (5)
    {0xABF629C1u, "cellKey2CharOpen", cellKey2CharOpen},
    {0x14BF2DC1u, "cellKey2CharClose", cellKey2CharClose},
    {0xEADF1CB5u, "cellKey2CharKeyCodeToChar", cellKey2CharKeyCodeToChar},
    {0xBFC03768u, "cellKey2CharSetMode", cellKey2CharSetMode},
    {0x75E0EC32u, "cellKey2CharGetMode", cellKey2CharGetMode},
    // cellMic (15)
    {0x8325E02Du, "cellMicInit", cellMicInit},
    {0xC6328CAAu, "cellMicEnd", cellMicEnd},
    {0xDD1B59F0u, "cellMicOpen", cellMicOpen},
    {0x8D229F8Eu, "cellMicClose", cellMicClose},
    {0xDD724314u, "cellMicStart", cellMicStart},
    {0xFCFAF246u, "cellMicStop", cellMicStop},
    {0x07E1B12Cu, "cellMicRead", cellMicRead},
    {0x6A024AA0u, "cellMicGetDeviceAttr", cellMicGetDeviceAttr},
    {0x1B42101Bu, "cellMicIsAttached", cellMicIsAttached},
    {0x186CB1FBu, "cellMicIsOpen", cellMicIsOpen},
    {0xA52D2AE4u, "cellMicGetType", cellMicGetType},
    {0x1D9D8963u, "cellMicSetNotifyCallback", cellMicSetNotifyCallback},
    {0xB30780EBu, "cellMicGetSignalState", cellMicGetSignalState},
    {0x323DEB41u, "cellMicSetSignalAttr", cellMicSetSignalAttr},
    {0x017024A8u, "cellMicGetDeviceGUID", cellMicGetDeviceGUID},
    // cellMouse (10)
    {0x871039ADu, "cellMouse_moveEvent", hle_cellMouse_moveEvent},
    {0x61659642u, "cellMouse_buttonEvent", hle_cellMouse_buttonEvent},
    {0xC7B9B1DBu, "cellMouse_wheelEvent", hle_cellMouse_wheelEvent},
    {0xC9030138u, "cellMouseInit", cellMouseInit},
    {0xE10183CEu, "cellMouseEnd", cellMouseEnd},
    {0x3138E632u, "cellMouseGetData", cellMouseGetData},
    {0x6BD131F0u, "cellMouseGetDataList", cellMouseGetDataList},
    {0x5BAF30FBu, "cellMouseGetInfo", cellMouseGetInfo},
    {0x2D16DA4Fu, "cellMouseSetTabletMode", cellMouseSetTabletMode},
    {0x3EF66B95u, "cellMouseClearBuf", cellMouseClearBuf},
    // cellMsgDialog (8)
    {0x7603D3DBu, "cellMsgDialogOpen2", cellMsgDialogOpen2},
    {0xF81ECA25u, "cellMsgDialogOpen", cellMsgDialogOpen},
    {0x20543730u, "cellMsgDialogClose", cellMsgDialogClose},
    {0x62B0F803u, "cellMsgDialogAbort", cellMsgDialogAbort},
    {0x9D6AF72Au, "cellMsgDialogProgressBarSetMsg", cellMsgDialogProgressBarSetMsg},
    {0x7BC2C8A8u, "cellMsgDialogProgressBarReset", cellMsgDialogProgressBarReset},
    {0x94862702u, "cellMsgDialogProgressBarInc", cellMsgDialogProgressBarInc},
    {0xC4C53543u, "cellMsgDialog_tick", hle_cellMsgDialog_tick},
    // cellMusic (19)
    {0x51356590u, "cellMusicDecodeInit", cellMusicDecodeInit},
    {0xFBEC2F96u, "cellMusicDecodeFinish", cellMusicDecodeFinish},
    {0x066BB1CFu, "cellMusicDecodeSetDecodeCommand", cellMusicDecodeSetDecodeCommand},
    {0x5AF74C50u, "cellMusicDecodeGetDecodeStatus", cellMusicDecodeGetDecodeStatus},
    {0xA881B744u, "cellMusicDecodeRead", cellMusicDecodeRead},
    {0xDBF70550u, "cellMusicDecodeGetSelectionContext", cellMusicDecodeGetSelectionContext},
    {0xB84F5C81u, "cellMusicDecodeSetSelectionContext", cellMusicDecodeSetSelectionContext},
    {0x27923B8Cu, "cellMusicDecode2Init", cellMusicDecode2Init},
    {0x6A144961u, "cellMusicDecode2Finalize", cellMusicDecode2Finalize},
    {0xF2B4FE8Au, "cellMusicDecode2SetDecodeCommand", cellMusicDecode2SetDecodeCommand},
    {0xF158AD6Fu, "cellMusicDecode2GetDecodeStatus", cellMusicDecode2GetDecodeStatus},
    {0x264664F0u, "cellMusicDecode2Read", cellMusicDecode2Read},
    {0x4181D81Au, "cellMusicDecode2GetInfo", cellMusicDecode2GetInfo},
    {0xF76CCDA8u, "cellMusicDecode2GetSelectionContext", cellMusicDecode2GetSelectionContext},
    {0xFBD08D86u, "cellMusicDecode2SetSelectionContext", cellMusicDecode2SetSelectionContext},
    {0xD5334803u, "cellMusicExportInit", cellMusicExportInit},
    {0x0B9662CAu, "cellMusicExportEnd", cellMusicExportEnd},
    {0x75A2F283u, "cellMusicExportStart", cellMusicExportStart},
    {0x98FC7B7Cu, "cellMusicExportGetProgress", cellMusicExportGetProgress},
    // cellNetCtl (16)
    {0x8B9C4A54u, "cellNetInitialize", cellNetInitialize},
    {0x37BCA4FAu, "cellNetFinalize", cellNetFinalize},
    {0xA23F3AAAu, "cellNetResolverCreate", cellNetResolverCreate},
    {0xC3F7C435u, "cellNetResolverDestroy", cellNetResolverDestroy},
    {0x584B1B68u, "cellNetResolverStartAsynDNS", cellNetResolverStartAsynDNS},
    {0xF1FC7681u, "cellNetResolverPollDNS", cellNetResolverPollDNS},
    {0xBD5A59FCu, "cellNetCtlInit", cellNetCtlInit},
    {0x105EE2CBu, "cellNetCtlTerm", cellNetCtlTerm},
    {0x8B3EBA69u, "cellNetCtlGetState", cellNetCtlGetState},
    {0x1E585B5Du, "cellNetCtlGetInfo", cellNetCtlGetInfo},
    {0x3A12865Fu, "cellNetCtlGetNatInfo", cellNetCtlGetNatInfo},
    {0x0CE13C6Bu, "cellNetCtlAddHandler", cellNetCtlAddHandler},
    {0x901815C3u, "cellNetCtlDelHandler", cellNetCtlDelHandler},
    {0x04459230u, "cellNetCtlNetStartDialogLoadAsync", cellNetCtlNetStartDialogLoadAsync},
    {0x71D53210u, "cellNetCtlNetStartDialogAbortAsync", cellNetCtlNetStartDialogAbortAsync},
    {0x0F1F13D3u, "cellNetCtlNetStartDialogUnloadAsync", cellNetCtlNetStartDialogUnloadAsync},
    // cellOskDialog (12)
    {0x12B20A4Fu, "cellOskDialogSetDefaultResponse", hle_cellOskDialogSetDefaultResponse},
    {0x84C55620u, "cellOskDialogInit", cellOskDialogInit},
    {0xDA1963B8u, "cellOskDialogEnd", cellOskDialogEnd},
    {0x7FCFC915u, "cellOskDialogLoadAsync", cellOskDialogLoadAsync},
    {0x3D1E1931u, "cellOskDialogUnloadAsync", cellOskDialogUnloadAsync},
    {0x35BEADE0u, "cellOskDialogGetSize", cellOskDialogGetSize},
    {0xB6D84526u, "cellOskDialogAbort", cellOskDialogAbort},
    {0xF3B4B43Eu, "cellOskDialogSetInitialInputDevice", cellOskDialogSetInitialInputDevice},
    {0xC427890Cu, "cellOskDialogSetInitialKeyLayout", cellOskDialogSetInitialKeyLayout},
    {0xF0EC3CCCu, "cellOskDialogSetLayoutMode", cellOskDialogSetLayoutMode},
    {0x53E39DF3u, "cellOskDialogSetSeparateWindowOption", cellOskDialogSetSeparateWindowOption},
    {0x1D99C3EEu, "cellOskDialogGetInputText", cellOskDialogGetInputText},
    // cellOvis (6)
    {0xB3837DA0u, "cellOvisInit", cellOvisInit},
    {0xC8B87E3Cu, "cellOvisTerm", cellOvisTerm},
    {0x82F294B2u, "cellOvisGetOverlayTableSize", cellOvisGetOverlayTableSize},
    {0x5F6D4A94u, "cellOvisCreateOverlay", cellOvisCreateOverlay},
    {0xE9DBA301u, "cellOvisDestroyOverlay", cellOvisDestroyOverlay},
    {0xE863D53Fu, "cellOvisInvalidateOverlay", cellOvisInvalidateOverlay},
    // cellPad (14)
    {0x1CF98800u, "cellPadInit", cellPadInit},
    {0x4D9B75D5u, "cellPadEnd", cellPadEnd},
    {0xCBF99EEAu, "cellPad_poll", cellPad_poll},
    {0x1B254202u, "cellPad_replay_cursor", cellPad_replay_cursor},
    {0x8B72CDA1u, "cellPadGetData", cellPadGetData},
    {0x3AAAD464u, "cellPadGetInfo", cellPadGetInfo},
    {0xA703A51Du, "cellPadGetInfo2", cellPadGetInfo2},
    {0x4CC9B68Du, "cellPadPeriphGetInfo", cellPadPeriphGetInfo},
    {0x578E3C98u, "cellPadSetPortSetting", cellPadSetPortSetting},
    {0x0E2DFAADu, "cellPadInfoPressMode", cellPadInfoPressMode},
    {0xF83F8182u, "cellPadSetPressMode", cellPadSetPressMode},
    {0xDBF4C59Cu, "cellPadGetCapabilityInfo", cellPadGetCapabilityInfo},
    {0xF65544EEu, "cellPadSetActDirect", cellPadSetActDirect},
    {0x0D5F2C14u, "cellPadClearBuf", cellPadClearBuf},
    // cellPamf (14)
    {0xB8436EE5u, "cellPamfReaderInitialize", cellPamfReaderInitialize},
    {0x4DE501B1u, "cellPamfReaderGetPresentationStartTime", cellPamfReaderGetPresentationStartTime},
    {0xF61609D6u, "cellPamfReaderGetPresentationEndTime", cellPamfReaderGetPresentationEndTime},
    {0xDB70296Cu, "cellPamfReaderGetMuxRateBound", cellPamfReaderGetMuxRateBound},
    {0x37F723F7u, "cellPamfReaderGetNumberOfStreams", cellPamfReaderGetNumberOfStreams},
    {0xD0230671u, "cellPamfReaderGetNumberOfSpecificStreams", cellPamfReaderGetNumberOfSpecificStreams},
    {0xB1DE0854u, "cellPamfReaderSetStreamWithType", cellPamfReaderSetStreamWithType},
    {0x03FD2CAAu, "cellPamfReaderSetStreamWithTypeAndChannel", cellPamfReaderSetStreamWithTypeAndChannel},
    {0x461534B4u, "cellPamfReaderSetStreamWithIndex", cellPamfReaderSetStreamWithIndex},
    {0x67FD273Bu, "cellPamfReaderGetStreamInfo", cellPamfReaderGetStreamInfo},
    {0x041CC708u, "cellPamfReaderGetStreamIndex", cellPamfReaderGetStreamIndex},
    {0x01067E22u, "cellPamfStreamTypeToEsFilterId", cellPamfStreamTypeToEsFilterId},
    {0xD9EA3457u, "cellPamfReaderGetNumberOfEp", cellPamfReaderGetNumberOfEp},
    {0xD9CDB145u, "cellPamfReaderGetEp", cellPamfReaderGetEp},
    // cellPhotoExport and cellPhotoImport (6)
    {0x3C5252A9u, "cellPhotoExportInit", cellPhotoExportInit},
    {0x4CDB0C01u, "cellPhotoExportEnd", cellPhotoExportEnd},
    {0xE6039A5Au, "cellPhotoExportStart", cellPhotoExportStart},
    {0xC593BA9Fu, "cellPhotoImportInit", cellPhotoImportInit},
    {0x787EA0E6u, "cellPhotoImportEnd", cellPhotoImportEnd},
    {0x97AA4EB6u, "cellPhotoImportStart", cellPhotoImportStart},
    // cellPngDec and cellPngEnc (12)
    {0x157D30C5u, "cellPngDecCreate", cellPngDecCreate},
    {0x820DAE1Au, "cellPngDecDestroy", cellPngDecDestroy},
    {0xD2BC5BFDu, "cellPngDecOpen", cellPngDecOpen},
    {0x9CCDCC95u, "cellPngDecReadHeader", cellPngDecReadHeader},
    {0xE97C9BD4u, "cellPngDecSetParameter", cellPngDecSetParameter},
    {0x2310F155u, "cellPngDecDecodeData", cellPngDecDecodeData},
    {0x5B3D1FF1u, "cellPngDecClose", cellPngDecClose},
    {0x496CFCD0u, "cellPngEncQueryAttr", cellPngEncQueryAttr},
    {0x0BF6EDA7u, "cellPngEncCreate", cellPngEncCreate},
    {0x32240B0Eu, "cellPngEncDestroy", cellPngEncDestroy},
    {0xAC890092u, "cellPngEncEncode", cellPngEncEncode},
    {0x6AC91DE3u, "cellPngEncReset", cellPngEncReset},
    // cellPrint (3)
    {0xCFC1C054u, "cellPrintInit", cellPrintInit},
    {0x82F2D5DFu, "cellPrintEnd", cellPrintEnd},
    {0x5BBBF776u, "cellPrintGetPrinterCount", cellPrintGetPrinterCount},
    // cellRemotePlay (4)
    {0xB8831CD8u, "cellRemotePlayInit", cellRemotePlayInit},
    {0xE5AEF77Cu, "cellRemotePlayEnd", cellRemotePlayEnd},
    {0x45918089u, "cellRemotePlayIsAvailable", cellRemotePlayIsAvailable},
    {0x533F41DFu, "cellRemotePlayGetStatus", cellRemotePlayGetStatus},
    // cellResc (18)
    {0x516EE89Eu, "cellRescInit", cellRescInit},
    {0x2EA3061Eu, "cellRescExit", cellRescExit},
    {0x23134710u, "cellRescSetDisplayMode", cellRescSetDisplayMode},
    {0x0A2069C7u, "cellRescGetNumColorBuffers", cellRescGetNumColorBuffers},
    {0x5A338CDBu, "cellRescGetBufferSize", cellRescGetBufferSize},
    {0x8107277Cu, "cellRescSetBufferAddress", cellRescSetBufferAddress},
    {0x6CD0F95Fu, "cellRescSetSrc", cellRescSetSrc},
    {0x10DB5B1Au, "cellRescSetDsts", cellRescSetDsts},
    {0x25C107E6u, "cellRescSetConvertAndFlip", cellRescSetConvertAndFlip},
    {0x2EA94661u, "cellRescSetFlipHandler", cellRescSetFlipHandler},
    {0xD3758645u, "cellRescSetVBlankHandler", cellRescSetVBlankHandler},
    {0xB520255Bu, "cellRescGetDisplayMode", cellRescGetDisplayMode},
    {0x66F5E388u, "cellRescGetLastFlipTime", cellRescGetLastFlipTime},
    {0x129922A0u, "cellRescResetFlipStatus", cellRescResetFlipStatus},
    {0xC47C5C22u, "cellRescGetFlipStatus", cellRescGetFlipStatus},
    {0x19A2A967u, "cellRescSetPalInterpolateDropFlexRatio", cellRescSetPalInterpolateDropFlexRatio},
    {0xE0CEF79Eu, "cellRescCreateInterlaceTable", cellRescCreateInterlaceTable},
    {0x22AE06D8u, "cellRescAdjustAspectRatio", cellRescAdjustAspectRatio},
    // cellRtc (21)
    {0x9DAFC0D9u, "cellRtcGetCurrentTick", cellRtcGetCurrentTick},
    {0x32C941CFu, "cellRtcGetCurrentClock", cellRtcGetCurrentClock},
    {0x2CCE9CF5u, "cellRtcGetCurrentClockLocalTime", cellRtcGetCurrentClockLocalTime},
    {0xB8E08CADu, "cellRtcGetCurrentClockUtc", cellRtcGetCurrentClockUtc},
    {0xCB90C761u, "cellRtcGetTime_t", cellRtcGetTime_t},
    {0xBB543189u, "cellRtcSetTime_t", cellRtcSetTime_t},
    {0x332A74DDu, "cellRtcTickAddYears", cellRtcTickAddYears},
    {0xE0ECBB45u, "cellRtcTickAddMonths", cellRtcTickAddMonths},
    {0x75744E2Au, "cellRtcTickAddDays", cellRtcTickAddDays},
    {0xD41D3BD2u, "cellRtcTickAddHours", cellRtcTickAddHours},
    {0x2F010BFAu, "cellRtcTickAddMinutes", cellRtcTickAddMinutes},
    {0xCCCE71BDu, "cellRtcTickAddSeconds", cellRtcTickAddSeconds},
    {0xF8509925u, "cellRtcTickAddMicroseconds", cellRtcTickAddMicroseconds},
    {0x46CA7FE0u, "cellRtcConvertLocalTimeToUtc", cellRtcConvertLocalTimeToUtc},
    {0xC48D5002u, "cellRtcConvertUtcToLocalTime", cellRtcConvertUtcToLocalTime},
    {0x5491B9D5u, "cellRtcFormatRfc2822", cellRtcFormatRfc2822},
    {0xD9C0B463u, "cellRtcFormatRfc3339", cellRtcFormatRfc3339},
    {0xC2D8CF95u, "cellRtcGetDayOfWeek", cellRtcGetDayOfWeek},
    {0x5B6A0A1Du, "cellRtcGetDaysInMonth", cellRtcGetDaysInMonth},
    {0x99B13034u, "cellRtcSetTick", cellRtcSetTick},
    {0xC7BDB7EBu, "cellRtcGetTick", cellRtcGetTick},
    // cellRudp (12)
    {0x63F63545u, "cellRudpInit", cellRudpInit},
    {0xB6BCB4A1u, "cellRudpEnd", cellRudpEnd},
    {0x7DADC739u, "cellRudpCreateContext", cellRudpCreateContext},
    {0xFBE85AFCu, "cellRudpDestroyContext", cellRudpDestroyContext},
    {0xEE41E16Au, "cellRudpBind", cellRudpBind},
    {0xFA6CDFABu, "cellRudpConnect", cellRudpConnect},
    {0x4D10421Cu, "cellRudpClose", cellRudpClose},
    {0xFBA0309Au, "cellRudpSend", cellRudpSend},
    {0x3B2ED873u, "cellRudpRecv", cellRudpRecv},
    {0x310138A2u, "cellRudpGetState", cellRudpGetState},
    {0xA70737DAu, "cellRudpFlush", cellRudpFlush},
    {0x325113FAu, "cellRudpPoll", cellRudpPoll},
    // cellSail (39)
    {0x4CC54F8Eu, "cellSailFutureInitialize", cellSailFutureInitialize},
    {0xA37FED15u, "cellSailFutureSet", cellSailFutureSet},
    {0x3A2D806Cu, "cellSailFutureGet", cellSailFutureGet},
    {0x47632810u, "cellSailPlayerReplaceEventHandler", cellSailPlayerReplaceEventHandler},
    {0x18B4629Du, "cellSailPlayerFinalize", cellSailPlayerFinalize},
    {0x76488BB1u, "cellSailGraphicsAdapterFinalize", cellSailGraphicsAdapterFinalize},
    {0xD1462438u, "cellSailSoundAdapterFinalize", cellSailSoundAdapterFinalize},
    {0x1E9201CDu, "cellSailInit", cellSailInit},
    {0xF220E64Fu, "cellSailTerm", cellSailTerm},
    {0xA7FDCAA4u, "cellSailPlayerCreate", cellSailPlayerCreate},
    {0x24F4E900u, "cellSailPlayerDestroy", cellSailPlayerDestroy},
    {0xBDF21B0Fu, "cellSailPlayerBoot", cellSailPlayerBoot},
    {0x34ECC1B9u, "cellSailPlayerOpenStream", cellSailPlayerOpenStream},
    {0x85BEFFCCu, "cellSailPlayerCloseStream", cellSailPlayerCloseStream},
    {0xE535B0D3u, "cellSailPlayerStart", cellSailPlayerStart},
    {0xEBA8D4ECu, "cellSailPlayerStop", cellSailPlayerStop},
    {0x69BE6C46u, "cellSailPlayerPause", cellSailPlayerPause},
    {0x9E0B7AA6u, "cellSailPlayerGetState", cellSailPlayerGetState},
    {0xB09CCE41u, "cellSailPlayerGetStreamNum", cellSailPlayerGetStreamNum},
    {0x40727A75u, "cellSailPlayerGetStreamInfo", cellSailPlayerGetStreamInfo},
    {0x1139A206u, "cellSailPlayerSetSoundAdapter", cellSailPlayerSetSoundAdapter},
    {0x18BCD21Bu, "cellSailPlayerSetGraphicsAdapter", cellSailPlayerSetGraphicsAdapter},
    {0x950D53C1u, "cellSailPlayerCancel", cellSailPlayerCancel},
    {0xAAFA17B8u, "cellSailPlayerIsPaused", cellSailPlayerIsPaused},
    {0xFC5BAF8Au, "cellSailPlayerSetRepeatMode", cellSailPlayerSetRepeatMode},
    {0xD7938B8Du, "cellSailPlayerCreateDescriptor", cellSailPlayerCreateDescriptor},
    {0xFC839BD4u, "cellSailPlayerDestroyDescriptor", cellSailPlayerDestroyDescriptor},
    {0x7C8DFF3Bu, "cellSailPlayerAddDescriptor", cellSailPlayerAddDescriptor},
    {0x9897FBD1u, "cellSailPlayerRemoveDescriptor", cellSailPlayerRemoveDescriptor},
    {0x0ABB318Bu, "cellSailDescriptorCreateDatabase", cellSailDescriptorCreateDatabase},
    {0x28336E89u, "cellSailDescriptorDestroyDatabase", cellSailDescriptorDestroyDatabase},
    {0xD5F9A15Bu, "cellSailDescriptorGetStreamType", cellSailDescriptorGetStreamType},
    {0x76B1A425u, "cellSailDescriptorSetAutoSelection", cellSailDescriptorSetAutoSelection},
    {0x4C191088u, "cellSailDescriptorGetUri", cellSailDescriptorGetUri},
    {0x23654375u, "cellSailPlayerInitialize2", cellSailPlayerInitialize2},
    {0x3D0D3B72u, "cellSailSoundAdapterInitialize", cellSailSoundAdapterInitialize},
    {0x1C983864u, "cellSailGraphicsAdapterInitialize", cellSailGraphicsAdapterInitialize},
    {0x2E3CCB5Eu, "cellSailGraphicsAdapterSetPreferredFormat", cellSailGraphicsAdapterSetPreferredFormat},
    {0x346EBBA3u, "cellSailMemAllocatorInitialize", cellSailMemAllocatorInitialize},
    // cellSaveData (22)
    {0xDC513145u, "cellSaveData_set_scratch_region", cellSaveData_set_scratch_region},
    {0x2DE0D663u, "cellSaveDataListSave2", cellSaveDataListSave2},
    {0x1DFBFDD6u, "cellSaveDataListLoad2", cellSaveDataListLoad2},
    {0x2AAE9EF5u, "cellSaveDataFixedSave2", cellSaveDataFixedSave2},
    {0x2A8EADA2u, "cellSaveDataFixedLoad2", cellSaveDataFixedLoad2},
    {0x21425307u, "cellSaveDataListAutoLoad", cellSaveDataListAutoLoad},
    {0x4DD03A4Eu, "cellSaveDataListAutoSave", cellSaveDataListAutoSave},
    {0x8B7ED64Bu, "cellSaveDataAutoSave2", cellSaveDataAutoSave2},
    {0xFBD5C856u, "cellSaveDataAutoLoad2", cellSaveDataAutoLoad2},
    {0xEDADD797u, "cellSaveDataDelete2", cellSaveDataDelete2},
    {0xCED17573u, "cellSaveDataFixedDelete", cellSaveDataFixedDelete},
    {0x27CB8BC2u, "cellSaveDataListDelete", cellSaveDataListDelete},
    {0x3DBD2314u, "cellSaveDataListSave", cellSaveDataListSave},
    {0xEF5A353Du, "cellSaveDataListLoad", cellSaveDataListLoad},
    {0x41BC2CA1u, "cellSaveDataFixedSave", cellSaveDataFixedSave},
    {0x50183B44u, "cellSaveDataFixedLoad", cellSaveDataFixedLoad},
    {0xF8A175ECu, "cellSaveDataAutoSave", cellSaveDataAutoSave},
    {0xC22C79B5u, "cellSaveDataAutoLoad", cellSaveDataAutoLoad},
    {0xA4ED7DFEu, "cellSaveDataDelete", cellSaveDataDelete},
    {0x52AAC4FAu, "cellSaveDataUserAutoSave", cellSaveDataUserAutoSave},
    {0x02B6B6F4u, "cellSaveData_register_ctx_handlers", hle_cellSaveData_register_ctx_handlers},
    {0xCDC6AEFDu, "cellSaveDataUserAutoLoad", cellSaveDataUserAutoLoad},
    // cellScreenshot (4)
    {0x9E33AB8Fu, "cellScreenShotEnable", cellScreenShotEnable},
    {0xFC6F4E74u, "cellScreenShotDisable", cellScreenShotDisable},
    {0xD3AD63E4u, "cellScreenShotSetParameter", cellScreenShotSetParameter},
    {0x7A9C2243u, "cellScreenShotSetOverlayImage", cellScreenShotSetOverlayImage},
    // cellSheap (6)
    {0xBBB47CD8u, "cellSheapInitialize", cellSheapInitialize},
    {0xEFB475AFu, "cellSheapFinalize", cellSheapFinalize},
    {0x4B1383FBu, "cellSheapAllocate", cellSheapAllocate},
    {0x5C5994BDu, "cellSheapFree", cellSheapFree},
    {0x37968718u, "cellSheapQueryMax", cellSheapQueryMax},
    {0x7FA23275u, "cellSheapQueryFree", cellSheapQueryFree},
    // cellSpurs (95)
    {0xACFC8DBCu, "cellSpursInitialize", cellSpursInitialize},
    {0xAA6269A8u, "cellSpursInitializeWithAttribute", cellSpursInitializeWithAttribute},
    {0xCA4C4600u, "cellSpursFinalize", cellSpursFinalize},
    {0x9A079B6Bu, "cellSpursAttributeInitialize", cellSpursAttributeInitialize},
    {0x95180230u, "_cellSpursAttributeInitialize", _cellSpursAttributeInitialize},
    {0x07529113u, "cellSpursAttributeSetNamePrefix", cellSpursAttributeSetNamePrefix},
    {0xA839A4D9u, "cellSpursAttributeSetSpuThreadGroupType", cellSpursAttributeSetSpuThreadGroupType},
    {0x1051D134u, "cellSpursAttributeEnableSpuPrintfIfAvailable", cellSpursAttributeEnableSpuPrintfIfAvailable},
    {0xC56DEFB5u, "cellSpursGetNumSpuThread", cellSpursGetNumSpuThread},
    {0x84D2F6D5u, "cellSpursSetMaxContention", cellSpursSetMaxContention},
    {0x80A29E27u, "cellSpursSetPriorities", cellSpursSetPriorities},
    {0xB9BC6207u, "cellSpursAttachLv2EventQueue", cellSpursAttachLv2EventQueue},
    {0x4E66D483u, "cellSpursDetachLv2EventQueue", cellSpursDetachLv2EventQueue},
    {0x52CC6C82u, "cellSpursCreateTaskset", cellSpursCreateTaskset},
    {0xC10931CBu, "cellSpursCreateTasksetWithAttribute", cellSpursCreateTasksetWithAttribute},
    {0x1EA5E4CFu, "cellSpursDestroyTaskset", cellSpursDestroyTaskset},
    {0xA789E631u, "cellSpursShutdownTaskset", cellSpursShutdownTaskset},
    {0x9F72ADD3u, "cellSpursJoinTaskset", cellSpursJoinTaskset},
    {0x3BE35B1Eu, "cellSpursTasksetAttributeInitialize", cellSpursTasksetAttributeInitialize},
    {0x652B70E2u, "cellSpursTasksetAttributeSetName", cellSpursTasksetAttributeSetName},
    {0xBEB600ACu, "cellSpursCreateTask", cellSpursCreateTask},
    {0xB8474EFFu, "_cellSpursTaskAttributeInitialize", _cellSpursTaskAttributeInitialize},
    {0x1D46FEDFu, "cellSpursCreateTaskWithAttribute", cellSpursCreateTaskWithAttribute},
    {0x16394A4Eu, "_cellSpursTasksetAttributeInitialize", _cellSpursTasksetAttributeInitialize},
    {0xCBAB1042u, "cellSpursJoinTask", cellSpursJoinTask},
    {0x8CB5DE93u, "cellSpursSendSignal", cellSpursSendSignal},
    {0x58C0B1FDu, "cellSpursTaskAttributeInitialize", cellSpursTaskAttributeInitialize},
    {0x34552FA6u, "cellSpursTaskExitCodeInitialize", cellSpursTaskExitCodeInitialize},
    {0x69726AA2u, "cellSpursAddWorkload", cellSpursAddWorkload},
    {0xC0158D8Bu, "cellSpursAddWorkloadWithAttribute", cellSpursAddWorkloadWithAttribute},
    {0xEFEB2679u, "_cellSpursWorkloadAttributeInitialize", _cellSpursWorkloadAttributeInitialize},
    {0x4A5EAB63u, "cellSpursWorkloadAttributeSetName", cellSpursWorkloadAttributeSetName},
    {0x57E4DEC3u, "cellSpursRemoveWorkload", cellSpursRemoveWorkload},
    {0xFD4204D7u, "cellSpursWorkloadAttributeInitialize", cellSpursWorkloadAttributeInitialize},
    {0xF843818Du, "cellSpursReadyCountStore", cellSpursReadyCountStore},
    {0x49A3426Du, "cellSpursReadyCountSwap", cellSpursReadyCountSwap},
    {0xF1D3552Du, "cellSpursReadyCountCompareAndSwap", cellSpursReadyCountCompareAndSwap},
    {0x7E4EA023u, "cellSpursWakeUp", cellSpursWakeUp},
    {0xAF671595u, "cellSpursEventFlagInitialize", cellSpursEventFlagInitialize},
    {0x87630976u, "cellSpursEventFlagAttachLv2EventQueue", cellSpursEventFlagAttachLv2EventQueue},
    {0x22AAB31Du, "cellSpursEventFlagDetachLv2EventQueue", cellSpursEventFlagDetachLv2EventQueue},
    {0xF5507729u, "cellSpursEventFlagSet", cellSpursEventFlagSet},
    {0x373523D4u, "cellSpursEventFlagWait", cellSpursEventFlagWait},
    {0x6D2D9339u, "cellSpursEventFlagTryWait", cellSpursEventFlagTryWait},
    {0x4AC7BAE4u, "cellSpursEventFlagClear", cellSpursEventFlagClear},
    {0x890F9E5Au, "cellSpursEventFlagGetDirection", cellSpursEventFlagGetDirection},
    {0x5EF96465u, "_cellSpursEventFlagInitialize", _cellSpursEventFlagInitialize},
    {0xE0A6DBE4u, "_cellSpursSendSignal", _cellSpursSendSignal},
    {0x3548F483u, "_cellSpursJobChainAttributeInitialize", _cellSpursJobChainAttributeInitialize},
    {0x9FEF70C2u, "cellSpursJobChainAttributeSetName", cellSpursJobChainAttributeSetName},
    {0x303C19CDu, "cellSpursCreateJobChainWithAttribute", cellSpursCreateJobChainWithAttribute},
    {0x60EB2DECu, "cellSpursCreateJobChain", cellSpursCreateJobChain},
    {0x68AAEBA9u, "cellSpursJobGuardInitialize", cellSpursJobGuardInitialize},
    {0xD5D0B256u, "cellSpursJobGuardNotify", cellSpursJobGuardNotify},
    {0x00AF2519u, "cellSpursJobGuardReset", cellSpursJobGuardReset},
    {0xF31731BBu, "cellSpursRunJobChain", cellSpursRunJobChain},
    {0x738E40E6u, "cellSpursShutdownJobChain", cellSpursShutdownJobChain},
    {0xA7C066DEu, "cellSpursJoinJobChain", cellSpursJoinJobChain},
    {0x161DA6A7u, "cellSpursJobChainGetError", cellSpursJobChainGetError},
    {0xBFEA60FAu, "cellSpursKickJobChain", cellSpursKickJobChain},
    {0x082BFB09u, "_cellSpursQueueInitialize", _cellSpursQueueInitialize},
    {0x247414D0u, "cellSpursQueueClear", cellSpursQueueClear},
    {0x54876603u, "cellSpursQueueSize", cellSpursQueueSize},
    {0x92CFF6EDu, "cellSpursQueuePushBody", cellSpursQueuePushBody},
    {0x8A85674Du, "_cellSpursLFQueuePushBody", _cellSpursLFQueuePushBody},
    {0x91066667u, "cellSpursQueuePopBody", cellSpursQueuePopBody},
    {0x73E06F91u, "cellSpursLFQueueDetachLv2EventQueue", cellSpursLFQueueDetachLv2EventQueue},
    {0x182D9890u, "cellSpursRequestIdleSpu", cellSpursRequestIdleSpu},
    {0x1F402F8Fu, "cellSpursGetInfo", cellSpursGetInfo},
    {0xD2E23FA9u, "cellSpursSetExceptionEventHandler", cellSpursSetExceptionEventHandler},
    {0x4E153E3Eu, "cellSpursGetWorkloadInfo", cellSpursGetWorkloadInfo},
    {0x98D5B343u, "cellSpursShutdownWorkload", cellSpursShutdownWorkload},
    {0x5FD43FE4u, "cellSpursWaitForWorkloadShutdown", cellSpursWaitForWorkloadShutdown},
    {0x7CB33C2Eu, "cellSpursTaskGetReadOnlyAreaPattern", cellSpursTaskGetReadOnlyAreaPattern},
    {0x9034E538u, "cellSpursTaskGetContextSaveAreaSize", cellSpursTaskGetContextSaveAreaSize},
    {0x7FDF4FEFu, "cellSpursBarrierInitialize", cellSpursBarrierInitialize},
    {0x9FCB567Bu, "cellSpursGetTasksetInfo", cellSpursGetTasksetInfo},
    {0x8F122EF8u, "cellSpursTasksetAttributeSetTasksetSize", cellSpursTasksetAttributeSetTasksetSize},
    {0xE5443BE7u, "cellSpursQueueAttachLv2EventQueue", cellSpursQueueAttachLv2EventQueue},
    {0x011EE38Bu, "_cellSpursLFQueueInitialize", _cellSpursLFQueueInitialize},
    {0x1656D49Fu, "cellSpursLFQueueAttachLv2EventQueue", cellSpursLFQueueAttachLv2EventQueue},
    {0x43DDAB4Fu, "cellSpursJobQueueAttributeInitialize", cellSpursJobQueueAttributeInitialize},
    {0x5FB9B05Du, "cellSpursJobQueueAttributeSetMaxGrab", cellSpursJobQueueAttributeSetMaxGrab},
    {0xE755F2B4u, "cellSpursCreateJobQueue", cellSpursCreateJobQueue},
    {0xCB7880A2u, "cellSpursDestroyJobQueue", cellSpursDestroyJobQueue},
    {0x49B4DBD1u, "cellSpursJobQueuePush", cellSpursJobQueuePush},
    {0x2B719876u, "cellSpursJobQueuePushJob", cellSpursJobQueuePushJob},
    {0xF11FE0F1u, "cellSpursJobQueuePort2Create", cellSpursJobQueuePort2Create},
    {0xC485D207u, "cellSpursJobQueuePort2Destroy", cellSpursJobQueuePort2Destroy},
    {0xFC526B72u, "cellSpursJobQueuePort2PushSync", cellSpursJobQueuePort2PushSync},
    {0x915455B3u, "cellSpursJobQueueSendSignal", cellSpursJobQueueSendSignal},
    {0xCEEC5D64u, "cellSpursJobQueueWait", cellSpursJobQueueWait},
    {0x3ECD7CD8u, "cellSpursJobQueueTryWait", cellSpursJobQueueTryWait},
    {0x429AB21Cu, "cellSpursJobQueueGetCount", cellSpursJobQueueGetCount},
    {0x97409F67u, "cellSpursJobQueueSemaphoreTryAcquire", cellSpursJobQueueSemaphoreTryAcquire},
    // cellSsl (8)
    {0xFB02C9D2u, "cellSslInit", cellSslInit},
    {0x1650AEA4u, "cellSslEnd", cellSslEnd},
    {0x571AFACAu, "cellSslCertificateLoader", cellSslCertificateLoader},
    {0x7B689EBCu, "cellSslCertGetSerialNumber", cellSslCertGetSerialNumber},
    {0xF8206492u, "cellSslCertGetPublicKey", cellSslCertGetPublicKey},
    {0x31D9BA8Du, "cellSslCertGetNotBefore", cellSslCertGetNotBefore},
    {0x218B64DAu, "cellSslCertGetNotAfter", cellSslCertGetNotAfter},
    {0x6341366Fu, "cellSslGetRandomNumber", cellSslGetRandomNumber},
    // cellSubdisplay (7)
    {0xD834297Du, "cellSubdisplayInit", cellSubdisplayInit},
    {0xDBEFA025u, "cellSubdisplayEnd", cellSubdisplayEnd},
    {0x9C2C053Bu, "cellSubdisplayStart", cellSubdisplayStart},
    {0x5B909CADu, "cellSubdisplayStop", cellSubdisplayStop},
    {0xE7286273u, "cellSubdisplayGetRequiredMemory", cellSubdisplayGetRequiredMemory},
    {0x83E04DDDu, "cellSubdisplayGetTouchData", cellSubdisplayGetTouchData},
    {0x64C3A1DFu, "cellSubdisplayIsConnected", cellSubdisplayIsConnected},
    // cellSync (31)
    {0xA9072DEEu, "cellSyncMutexInitialize", cellSyncMutexInitialize},
    {0x1BB675C2u, "cellSyncMutexLock", cellSyncMutexLock},
    {0xD06918C4u, "cellSyncMutexTryLock", cellSyncMutexTryLock},
    {0x91F2B7B0u, "cellSyncMutexUnlock", cellSyncMutexUnlock},
    {0x07254FDAu, "cellSyncBarrierInitialize", cellSyncBarrierInitialize},
    {0xF06A6415u, "cellSyncBarrierNotify", cellSyncBarrierNotify},
    {0x268EDD6Du, "cellSyncBarrierTryNotify", cellSyncBarrierTryNotify},
    {0x35F21355u, "cellSyncBarrierWait", cellSyncBarrierWait},
    {0x6C272124u, "cellSyncBarrierTryWait", cellSyncBarrierTryWait},
    {0xFC48B03Fu, "cellSyncRwmInitialize", cellSyncRwmInitialize},
    {0xCECE771Fu, "cellSyncRwmRead", cellSyncRwmRead},
    {0xA6669751u, "cellSyncRwmTryRead", cellSyncRwmTryRead},
    {0xED773F5Fu, "cellSyncRwmWrite", cellSyncRwmWrite},
    {0xBA5BEE48u, "cellSyncRwmTryWrite", cellSyncRwmTryWrite},
    {0x3929948Du, "cellSyncQueueInitialize", cellSyncQueueInitialize},
    {0x705985CDu, "cellSyncQueueTryPush", cellSyncQueueTryPush},
    {0x5AE841E5u, "cellSyncQueuePush", cellSyncQueuePush},
    {0xA58DF87Fu, "cellSyncQueueTryPop", cellSyncQueueTryPop},
    {0x4DA6D7E0u, "cellSyncQueuePop", cellSyncQueuePop},
    {0x48154C9Bu, "cellSyncQueuePeek", cellSyncQueuePeek},
    {0x4DA349B2u, "cellSyncQueueSize", cellSyncQueueSize},
    {0xA5362E73u, "cellSyncQueueClear", cellSyncQueueClear},
    {0xAA355278u, "cellSyncLFQueueInitialize", cellSyncLFQueueInitialize},
    {0x78E4D090u, "cellSyncLFQueuePush", cellSyncLFQueuePush},
    {0xD4E6384Au, "cellSyncLFQueueTryPush", cellSyncLFQueueTryPush},
    {0x75652EF5u, "cellSyncLFQueuePop", cellSyncLFQueuePop},
    {0x6EF5CEC6u, "cellSyncLFQueueTryPop", cellSyncLFQueueTryPop},
    {0xD59AA307u, "cellSyncLFQueueGetDirection", cellSyncLFQueueGetDirection},
    {0xE18C273Cu, "cellSyncLFQueueDepth", cellSyncLFQueueDepth},
    {0x167EA63Eu, "cellSyncLFQueueSize", cellSyncLFQueueSize},
    {0x2AF0C515u, "cellSyncLFQueueClear", cellSyncLFQueueClear},
    // cellSync2 (23)
    {0x95948A12u, "cellSync2MutexAttributeInitialize", cellSync2MutexAttributeInitialize},
    {0xEAC5A89Fu, "cellSync2MutexInit", cellSync2MutexInit},
    {0xA400D82Eu, "cellSync2MutexLock", cellSync2MutexLock},
    {0xA69C749Cu, "cellSync2MutexTryLock", cellSync2MutexTryLock},
    {0x0080FE88u, "cellSync2MutexUnlock", cellSync2MutexUnlock},
    {0xF2CD1903u, "cellSync2CondAttributeInitialize", cellSync2CondAttributeInitialize},
    {0xE13FBF93u, "cellSync2CondInit", cellSync2CondInit},
    {0xBC96D751u, "cellSync2CondWait", cellSync2CondWait},
    {0x871AF804u, "cellSync2CondSignal", cellSync2CondSignal},
    {0x8AAE07C2u, "cellSync2CondSignalAll", cellSync2CondSignalAll},
    {0x4F9537F6u, "cellSync2SemaphoreAttributeInitialize", cellSync2SemaphoreAttributeInitialize},
    {0xB4C84B44u, "cellSync2SemaphoreInit", cellSync2SemaphoreInit},
    {0xD1B0D146u, "cellSync2SemaphoreAcquire", cellSync2SemaphoreAcquire},
    {0x5E4B0F87u, "cellSync2SemaphoreTryAcquire", cellSync2SemaphoreTryAcquire},
    {0x0C2983ACu, "cellSync2SemaphoreRelease", cellSync2SemaphoreRelease},
    {0xEAF6286Fu, "cellSync2SemaphoreGetValue", cellSync2SemaphoreGetValue},
    {0xADFEE377u, "cellSync2QueueAttributeInitialize", cellSync2QueueAttributeInitialize},
    {0x7487EA68u, "cellSync2QueueInit", cellSync2QueueInit},
    {0x7D967D91u, "cellSync2QueuePush", cellSync2QueuePush},
    {0x7FD479FEu, "cellSync2QueueTryPush", cellSync2QueueTryPush},
    {0xD83AB0C9u, "cellSync2QueuePop", cellSync2QueuePop},
    {0x0C9A0EA9u, "cellSync2QueueTryPop", cellSync2QueueTryPop},
    {0x13D67134u, "cellSync2QueueSize", cellSync2QueueSize},
    // cellSysmodule (8)
    {0x63FF6FF9u, "cellSysmoduleInitialize", cellSysmoduleInitialize},
    {0x96C07ADFu, "cellSysmoduleFinalize", cellSysmoduleFinalize},
    {0x32267A31u, "cellSysmoduleLoadModule", cellSysmoduleLoadModule},
    {0x112A5EE9u, "cellSysmoduleUnloadModule", cellSysmoduleUnloadModule},
    {0x5A59E258u, "cellSysmoduleIsLoaded", cellSysmoduleIsLoaded},
    {0x70E319B5u, "cellSysmoduleIsLoadedEx", cellSysmoduleIsLoadedEx},
    {0x1A267F98u, "cellSysmoduleLoadModuleEx", cellSysmoduleLoadModuleEx},
    {0xFD0E1CACu, "cellSysmoduleUnloadModuleEx", cellSysmoduleUnloadModuleEx},
    // cellSysutil (30)
    {0xAF85A88Fu, "cellSysutilQueueEvent", hle_cellSysutilQueueEvent},
    {0x7A2475CEu, "cellSysutilQueueGuestCallbackArgs", hle_cellSysutilQueueGuestCallbackArgs},
    {0x7584079Fu, "cellSysutilQueueGuestCallback", hle_cellSysutilQueueGuestCallback},
    {0x9D98AFA0u, "cellSysutilRegisterCallback", cellSysutilRegisterCallback},
    {0x02FF3C1Bu, "cellSysutilUnregisterCallback", cellSysutilUnregisterCallback},
    {0x8E1B6F59u, "cellSysutil_pump_seen", hle_cellSysutil_pump_seen},
    {0x189A74DAu, "cellSysutilCheckCallback", cellSysutilCheckCallback},
    {0x40E895D3u, "cellSysutilGetSystemParamInt", cellSysutilGetSystemParamInt},
    {0x938013A0u, "cellSysutilGetSystemParamString", cellSysutilGetSystemParamString},
    {0x220894E3u, "cellSysutilEnableBgmPlayback", cellSysutilEnableBgmPlayback},
    {0xCFDD8E87u, "cellSysutilDisableBgmPlayback", cellSysutilDisableBgmPlayback},
    {0xA11552F6u, "cellSysutilGetBgmPlaybackStatus", cellSysutilGetBgmPlaybackStatus},
    {0xF3DBF5A7u, "cellSysutilSetBgmPlaybackExtraParam", cellSysutilSetBgmPlaybackExtraParam},
    {0xAC58AD2Bu, "cellSysutilEnableBgmPlaybackEx", cellSysutilEnableBgmPlaybackEx},
    {0xA36335A5u, "cellSysutilDisableBgmPlaybackEx", cellSysutilDisableBgmPlaybackEx},
    {0x1E7BFF94u, "cellSysCacheMount", cellSysCacheMount},
    {0x744C1544u, "cellSysCacheClear", cellSysCacheClear},
    {0xB72BC4E6u, "cellDiscGameGetBootDiscInfo", cellDiscGameGetBootDiscInfo},
    {0xDFDD302Eu, "cellDiscGameRegisterDiscChangeCallback", cellDiscGameRegisterDiscChangeCallback},
    {0xEDC34E1Au, "cellDiscGameUnregisterDiscChangeCallback", cellDiscGameUnregisterDiscChangeCallback},
    {0x7F6AE074u, "cellSysutilIsMeetingApp", cellSysutilIsMeetingApp},
    {0x89456724u, "cellSysutilAvc2InitParam", cellSysutilAvc2InitParam},
    {0x1D73AB8Cu, "cellSysutilAvc2LoadAsync", cellSysutilAvc2LoadAsync},
    {0x17481336u, "cellSysutilAvc2UnloadAsync", cellSysutilAvc2UnloadAsync},
    {0x712D51D6u, "cellSysutilAvc2JoinChatRequest", cellSysutilAvc2JoinChatRequest},
    {0x97B2DA6Au, "cellSysutilAvc2LeaveChatRequest", cellSysutilAvc2LeaveChatRequest},
    {0x74D22119u, "cellSysutilAvc2StartStreaming", cellSysutilAvc2StartStreaming},
    {0x04E1E1E4u, "cellSysutilAvc2StopStreaming", cellSysutilAvc2StopStreaming},
    {0x79B8B170u, "cellSysutilAvc2EnableVoiceDetection", cellSysutilAvc2EnableVoiceDetection},
    {0xA26AA437u, "cellSysutilAvc2IsMicAttached", cellSysutilAvc2IsMicAttached},
    // cellUsbd (9)
    {0xD0E766FEu, "cellUsbdInit", cellUsbdInit},
    {0x35F22AC3u, "cellUsbdEnd", cellUsbdEnd},
    {0x359BEFBAu, "cellUsbdRegisterLdd", cellUsbdRegisterLdd},
    {0x64951AC7u, "cellUsbdUnregisterLdd", cellUsbdUnregisterLdd},
    {0xE44603ADu, "cellUsbdGetDeviceList", cellUsbdGetDeviceList},
    {0x254289ACu, "cellUsbdOpenPipe", cellUsbdOpenPipe},
    {0x9763E962u, "cellUsbdClosePipe", cellUsbdClosePipe},
    {0xAC77EB78u, "cellUsbdBulkTransfer", cellUsbdBulkTransfer},
    {0x97CF128Eu, "cellUsbdControlTransfer", cellUsbdControlTransfer},
    // cellUserInfo (6)
    {0x2B761140u, "cellUserInfoGetStat", cellUserInfoGetStat},
    {0xC55E338Bu, "cellUserInfoGetList", cellUserInfoGetList},
    {0xDF52A7D0u, "cellUserInfoSelectUser_ListSet", cellUserInfoSelectUser_ListSet},
    {0x4ECD43A0u, "cellUserInfoSelectUser_ListGet", cellUserInfoSelectUser_ListGet},
    {0xB3516536u, "cellUserInfoEnableOverlay", cellUserInfoEnableOverlay},
    {0xA79297AFu, "cellUserInfoGetHomeDir", cellUserInfoGetHomeDir},
    // cellVdec (16)
    {0xFF6F6EBEu, "cellVdecQueryAttr", cellVdecQueryAttr},
    {0xB6BBCD5Du, "cellVdecOpen", cellVdecOpen},
    {0xC982A84Au, "cellVdecQueryAttrEx", cellVdecQueryAttrEx},
    {0x0053E2D8u, "cellVdecOpenEx", cellVdecOpenEx},
    {0x16698E83u, "cellVdecClose", cellVdecClose},
    {0xC757C2AAu, "cellVdecStartSeq", cellVdecStartSeq},
    {0x824433F0u, "cellVdecEndSeq", cellVdecEndSeq},
    {0x2BF4DDD2u, "cellVdecDecodeAu", cellVdecDecodeAu},
    {0x17C702B9u, "cellVdecGetPicItem", cellVdecGetPicItem},
    {0x807C861Au, "cellVdecGetPicture", cellVdecGetPicture},
    {0xA21AA896u, "cellVdecGetPictureExt", cellVdecGetPictureExt},
    {0xE13EF6FCu, "cellVdecSetFrameRate", cellVdecSetFrameRate},
    {0x94A075DAu, "cellVdecDivxOpen", cellVdecDivxOpen},
    {0x856EBC20u, "cellVdecDivxClose", cellVdecDivxClose},
    {0x23BC43F0u, "cellVdecDivxDecode", cellVdecDivxDecode},
    {0x363AB2D4u, "cellVdecDivxReset", cellVdecDivxReset},
    // cellVideoOut, cellVideoExport and cellVideoUpload (18)
    {0x0956E431u, "cellVideoExportInit", cellVideoExportInit},
    {0xB30B9584u, "cellVideoExportEnd", cellVideoExportEnd},
    {0x9AEB84F4u, "cellVideoExportStart", cellVideoExportStart},
    {0xD20C1B68u, "cellVideoExportAbort", cellVideoExportAbort},
    {0xCD04255Cu, "cellVideoExportGetProgress", cellVideoExportGetProgress},
    {0x46AEFCF1u, "cellVideoOut_set_resolution", cellVideoOut_set_resolution},
    {0x887572D5u, "cellVideoOutGetState", cellVideoOutGetState},
    {0xE558748Du, "cellVideoOutGetResolution", cellVideoOutGetResolution},
    {0x0BAE8772u, "cellVideoOutConfigure", cellVideoOutConfigure},
    {0x15B0B0CDu, "cellVideoOutGetConfiguration", cellVideoOutGetConfiguration},
    {0x1E930EEFu, "cellVideoOutGetDeviceInfo", cellVideoOutGetDeviceInfo},
    {0x75BBB672u, "cellVideoOutGetNumberOfDevice", cellVideoOutGetNumberOfDevice},
    {0xA322DB75u, "cellVideoOutGetResolutionAvailability", cellVideoOutGetResolutionAvailability},
    {0xA14F174Du, "cellVideoUploadInit", cellVideoUploadInit},
    {0x17F9309Eu, "cellVideoUploadTerm", cellVideoUploadTerm},
    {0x2B3B7E2Du, "cellVideoUploadStart", cellVideoUploadStart},
    {0x2733193Eu, "cellVideoUploadCancel", cellVideoUploadCancel},
    {0x5EE7EE08u, "cellVideoUploadGetStatus", cellVideoUploadGetStatus},
    // cellVoice (15)
    {0xC7CF1182u, "cellVoiceInit", cellVoiceInit},
    {0xE0E1AE12u, "cellVoiceEnd", cellVoiceEnd},
    {0x2DE54871u, "cellVoiceCreatePort", cellVoiceCreatePort},
    {0x9F70C475u, "cellVoiceDeletePort", cellVoiceDeletePort},
    {0xAE6A21D5u, "cellVoiceConnectIPortToOPort", cellVoiceConnectIPortToOPort},
    {0x18D3DF30u, "cellVoiceDisconnectIPortFromOPort", cellVoiceDisconnectIPortFromOPort},
    {0x0A563878u, "cellVoiceStart", cellVoiceStart},
    {0xD3A84BE1u, "cellVoiceStop", cellVoiceStop},
    {0x9F0821A7u, "cellVoiceSetNotifyEventType", cellVoiceSetNotifyEventType},
    {0xDDE35A0Cu, "cellVoiceSetMuteFlag", cellVoiceSetMuteFlag},
    {0xD5AE37D8u, "cellVoiceSetVolume", cellVoiceSetVolume},
    {0x54AC3519u, "cellVoiceGetPortInfo", cellVoiceGetPortInfo},
    {0x3DAD26E7u, "cellVoiceWriteToIPort", cellVoiceWriteToIPort},
    {0x36472C57u, "cellVoiceReadFromOPort", cellVoiceReadFromOPort},
    {0x218E8BE6u, "cellVoiceSetCallback", cellVoiceSetCallback},
    // cellVpost (4)
    {0x49A099CDu, "cellVpostQuery", cellVpostQuery},
    {0xC53308A9u, "cellVpostInit", cellVpostInit},
    {0x0DCB4249u, "cellVpostEnd", cellVpostEnd},
    {0xABB8CC3Du, "cellVpostExec", cellVpostExec},
    // sceNp (21)
    {0xE5133A41u, "sceNpSetFakeUsername", sceNpSetFakeUsername},
    {0xBD28FDBFu, "sceNpInit", sceNpInit},
    {0x4885AA18u, "sceNpTerm", sceNpTerm},
    {0xFC7303C5u, "sceNpGetNpId", sceNpGetNpId},
    {0x33F1F978u, "sceNpGetOnlineId", sceNpGetOnlineId},
    {0x5FD29CE4u, "sceNpGetOnlineName", sceNpGetOnlineName},
    {0xE381C457u, "sceNpGetUserProfile", sceNpGetUserProfile},
    {0x652DDE99u, "sceNpGetAccountRegion", sceNpGetAccountRegion},
    {0x72CA41DCu, "sceNpGetAccountAge", sceNpGetAccountAge},
    {0xFACC5962u, "sceNpGetMyLanguages", sceNpGetMyLanguages},
    {0xA7BFF757u, "sceNpManagerGetStatus", sceNpManagerGetStatus},
    {0xE7DCD3B4u, "sceNpManagerRegisterCallback", sceNpManagerRegisterCallback},
    {0x52A6B523u, "sceNpManagerUnregisterCallback", sceNpManagerUnregisterCallback},
    {0xFE37A7F4u, "sceNpManagerGetNpId", sceNpManagerGetNpId},
    {0xBE07C708u, "sceNpManagerGetOnlineId", sceNpManagerGetOnlineId},
    {0xF42C0DF8u, "sceNpManagerGetOnlineName", sceNpManagerGetOnlineName},
    {0x168FCECEu, "sceNpManagerGetAccountAge", sceNpManagerGetAccountAge},
    {0x6EE62ED2u, "sceNpManagerGetContentRatingFlag", sceNpManagerGetContentRatingFlag},
    {0xEB7A3D84u, "sceNpManagerGetChatRestrictionFlag", sceNpManagerGetChatRestrictionFlag},
    {0x32CF311Fu, "sceNpScoreInit", sceNpScoreInit},
    {0x9851F805u, "sceNpScoreTerm", sceNpScoreTerm},
    // sceNpBasic (18)
    {0x5A6270CBu, "sceNpBasicInit", sceNpBasicInit},
    {0x3FC3DED1u, "sceNpBasicTerm", sceNpBasicTerm},
    {0xE035F7D6u, "sceNpBasicGetEvent", sceNpBasicGetEvent},
    {0xBCC09FE7u, "sceNpBasicRegisterHandler", sceNpBasicRegisterHandler},
    {0xACB9EE8Eu, "sceNpBasicUnregisterHandler", sceNpBasicUnregisterHandler},
    {0xAFEF640Du, "sceNpBasicGetFriendListEntryCount", sceNpBasicGetFriendListEntryCount},
    {0x04372385u, "sceNpBasicGetFriendListEntry", sceNpBasicGetFriendListEntry},
    {0x6B6A1EABu, "sceNpBasicGetFriendPresence", sceNpBasicGetFriendPresence},
    {0x3F0808AAu, "sceNpBasicSetPresence", sceNpBasicSetPresence},
    {0xEC0A1FBFu, "sceNpBasicSendMessage", sceNpBasicSendMessage},
    {0x43B989F5u, "sceNpBasicSendMessageAttachment", sceNpBasicSendMessageAttachment},
    {0x6955D0A6u, "sceNpBasicSendInGameInvitation", sceNpBasicSendInGameInvitation},
    {0x1AD02660u, "sceNpBasicRecvInGameInvitation", sceNpBasicRecvInGameInvitation},
    {0x73931BD0u, "sceNpBasicGetBlockListEntryCount", sceNpBasicGetBlockListEntryCount},
    {0x1AE8A549u, "sceNpBasicAddBlockListEntry", sceNpBasicAddBlockListEntry},
    {0xA15F35FEu, "sceNpBasicGetPlayersHistoryEntryCount", sceNpBasicGetPlayersHistoryEntryCount},
    {0xBCDBB2ABu, "sceNpBasicAddPlayersHistoryAsync", sceNpBasicAddPlayersHistoryAsync},
    {0x4026EAC5u, "sceNpBasicRegisterContextSensitiveHandler", sceNpBasicRegisterContextSensitiveHandler},
    // sceNpClans (10)
    {0x9B820047u, "sceNpClansInit", sceNpClansInit},
    {0x42332CB7u, "sceNpClansTerm", sceNpClansTerm},
    {0xA6A31A38u, "sceNpClansCreateClan", sceNpClansCreateClan},
    {0x560F717Bu, "sceNpClansLeaveClan", sceNpClansLeaveClan},
    {0xDBF300CAu, "sceNpClansJoinClan", sceNpClansJoinClan},
    {0x487DE998u, "sceNpClansGetClanInfo", sceNpClansGetClanInfo},
    {0xACE0CFBAu, "sceNpClansSearchByName", sceNpClansSearchByName},
    {0x856FF5C0u, "sceNpClansGetMemberList", sceNpClansGetMemberList},
    {0xE82969E2u, "sceNpClansAbortRequest", sceNpClansAbortRequest},
    {0x3DBEA9BAu, "sceNpClansCheckCallback", sceNpClansCheckCallback},
    // sceNpCommerce2 (23)
    {0xBD49EAB2u, "sceNpCommerce2GetCategoryInfo", sceNpCommerce2GetCategoryInfo},
    {0x6C72A212u, "sceNpCommerce2GetProductInfo", sceNpCommerce2GetProductInfo},
    {0x5FBD42ADu, "sceNpCommerce2InitStoreRequest", sceNpCommerce2InitStoreRequest},
    {0x104551A6u, "sceNpCommerce2DoCheckoutStartAsync", sceNpCommerce2DoCheckoutStartAsync},
    {0x66A1B607u, "sceNpCommerce2GetResult", sceNpCommerce2GetResult},
    {0x108557BCu, "sceNpCommerce2DoEntitlementListStartAsync", sceNpCommerce2DoEntitlementListStartAsync},
    {0x8DAA993Eu, "sceNpCommerce2DoEntitlementListFinishAsync", sceNpCommerce2DoEntitlementListFinishAsync},
    {0x3539D233u, "sceNpCommerce2Init", sceNpCommerce2Init},
    {0x4D4A094Cu, "sceNpCommerce2Term", sceNpCommerce2Term},
    {0xD9FDCEC2u, "sceNpCommerce2CreateCtx", sceNpCommerce2CreateCtx},
    {0x6F67EA80u, "sceNpCommerce2DestroyCtx", sceNpCommerce2DestroyCtx},
    {0xCC18CD2Cu, "sceNpCommerce2CreateSessionStart", sceNpCommerce2CreateSessionStart},
    {0x91F8843Du, "sceNpCommerce2CreateSessionFinish", sceNpCommerce2CreateSessionFinish},
    {0x0ED91500u, "sceNpCommerce2GetSessionInfo", sceNpCommerce2GetSessionInfo},
    {0x371A2EDDu, "sceNpCommerce2GetCategoryContentsStart", sceNpCommerce2GetCategoryContentsStart},
    {0xBEAC2DA1u, "sceNpCommerce2GetCategoryContentsFinish", sceNpCommerce2GetCategoryContentsFinish},
    {0xCA0EA996u, "sceNpCommerce2GetCategoryContentsGetResult", sceNpCommerce2GetCategoryContentsGetResult},
    {0x8F46325Bu, "sceNpCommerce2GetProductInfoStart", sceNpCommerce2GetProductInfoStart},
    {0x8C82A030u, "sceNpCommerce2GetProductInfoFinish", sceNpCommerce2GetProductInfoFinish},
    {0xBF5F58EAu, "sceNpCommerce2GetProductInfoGetResult", sceNpCommerce2GetProductInfoGetResult},
    {0x8DF0057Fu, "sceNpCommerce2AbortReq", sceNpCommerce2AbortReq},
    {0x2A910F05u, "sceNpCommerce2DestroyReq", sceNpCommerce2DestroyReq},
    {0xD43A130Eu, "sceNpCommerce2DoCheckoutFinishAsync", sceNpCommerce2DoCheckoutFinishAsync},
    // sceNpLookup (13)
    {0x5F2D9257u, "sceNpLookupInit", sceNpLookupInit},
    {0x8440537Cu, "sceNpLookupTerm", sceNpLookupTerm},
    {0xCE81C7F0u, "sceNpLookupCreateTitleCtx", sceNpLookupCreateTitleCtx},
    {0x5DE61626u, "sceNpLookupDestroyTitleCtx", sceNpLookupDestroyTitleCtx},
    {0xEA2E9FFCu, "sceNpLookupCreateTransactionCtx", sceNpLookupCreateTransactionCtx},
    {0xFB87CF5Eu, "sceNpLookupDestroyTransactionCtx", sceNpLookupDestroyTransactionCtx},
    {0x3D1760DCu, "sceNpLookupAbortTransaction", sceNpLookupAbortTransaction},
    {0x7508112Eu, "sceNpLookupPollAsync", sceNpLookupPollAsync},
    {0xD737FD2Du, "sceNpLookupWaitAsync", sceNpLookupWaitAsync},
    {0xFF0A2378u, "sceNpLookupUserProfileAsync", sceNpLookupUserProfileAsync},
    {0xDFD63B62u, "sceNpLookupUserProfile", sceNpLookupUserProfile},
    {0xBF9EEA93u, "sceNpLookupAvatarImageAsync", sceNpLookupAvatarImageAsync},
    {0xB6017827u, "sceNpLookupAvatarImage", sceNpLookupAvatarImage},
    // sceNpMatching2 (40)
    {0x41251F74u, "sceNp2Init", sceNp2Init},
    {0xAADB7C12u, "sceNp2Term", sceNp2Term},
    {0x3F62C759u, "sceNpMatching2Init", sceNpMatching2Init},
    {0xF4BABD3Fu, "sceNpMatching2Init2", sceNpMatching2Init2},
    {0x2FE0DA7Du, "sceNpMatching2Term", sceNpMatching2Term},
    {0x23009D07u, "sceNpMatching2Term2", sceNpMatching2Term2},
    {0x9CBCE3F2u, "sceNpMatching2CreateContext", sceNpMatching2CreateContext},
    {0x01379FD7u, "sceNpMatching2DestroyContext", sceNpMatching2DestroyContext},
    {0x12D0B0F9u, "sceNpMatching2ContextStart", sceNpMatching2ContextStart},
    {0x6BA4C668u, "sceNpMatching2ContextStartAsync", sceNpMatching2ContextStartAsync},
    {0xF43C647Au, "sceNpMatching2ContextStop", sceNpMatching2ContextStop},
    {0x2F2AD2F1u, "sceNpMatching2ContextStopAsync", sceNpMatching2ContextStopAsync},
    {0xDB87B088u, "sceNpMatching2SetDefaultRequestOptParam", sceNpMatching2SetDefaultRequestOptParam},
    {0x748029A2u, "sceNpMatching2RegisterContextCallback", sceNpMatching2RegisterContextCallback},
    {0xDCB6B27Du, "sceNpMatching2RegisterRoomEventCallback", sceNpMatching2RegisterRoomEventCallback},
    {0xFEE11E72u, "sceNpMatching2RegisterRoomMessageCallback", sceNpMatching2RegisterRoomMessageCallback},
    {0xA9E6103Eu, "sceNpMatching2RegisterSignalingCallback", sceNpMatching2RegisterSignalingCallback},
    {0x0884FC95u, "sceNpMatching2RegisterLobbyEventCallback", sceNpMatching2RegisterLobbyEventCallback},
    {0x03A2F42Au, "sceNpMatching2RegisterLobbyMessageCallback", sceNpMatching2RegisterLobbyMessageCallback},
    {0x8E5CFE9Fu, "sceNpMatching2GetServerIdListLocal", sceNpMatching2GetServerIdListLocal},
    {0x3457C0DBu, "sceNpMatching2GetServerInfo", sceNpMatching2GetServerInfo},
    {0x16B3E5A4u, "sceNpMatching2CreateServerContext", sceNpMatching2CreateServerContext},
    {0xC6B63B7Eu, "sceNpMatching2DeleteServerContext", sceNpMatching2DeleteServerContext},
    {0x05BF2FBDu, "sceNpMatching2GetWorldInfoList", sceNpMatching2GetWorldInfoList},
    {0x0D22867Fu, "sceNpMatching2SearchRoom", sceNpMatching2SearchRoom},
    {0xE7A3BC7Au, "sceNpMatching2CreateJoinRoom", sceNpMatching2CreateJoinRoom},
    {0x5721E711u, "sceNpMatching2JoinRoom", sceNpMatching2JoinRoom},
    {0x1F372697u, "sceNpMatching2LeaveRoom", sceNpMatching2LeaveRoom},
    {0x66F19527u, "sceNpMatching2KickoutRoomMember", sceNpMatching2KickoutRoomMember},
    {0x215B0D75u, "sceNpMatching2SetRoomDataExternal", sceNpMatching2SetRoomDataExternal},
    {0x817D1090u, "sceNpMatching2SetRoomDataInternal", sceNpMatching2SetRoomDataInternal},
    {0x28CAD8B3u, "sceNpMatching2SendRoomMessage", sceNpMatching2SendRoomMessage},
    {0x3C00C9D4u, "sceNpMatching2GetEventData", sceNpMatching2GetEventData},
    {0x2ED909DCu, "sceNpMatching2AbortRequest", sceNpMatching2AbortRequest},
    {0x0EBE4C6Bu, "sceNpMatching2SignalingGetConnectionStatus", sceNpMatching2SignalingGetConnectionStatus},
    {0x8D3F8D49u, "sceNpMatching2SignalingGetPingInfo", sceNpMatching2SignalingGetPingInfo},
    {0x3E876E35u, "sceNpMatching2SearchLobby", sceNpMatching2SearchLobby},
    {0x29E78389u, "sceNpMatching2JoinLobby", sceNpMatching2JoinLobby},
    {0x02065E3Du, "sceNpMatching2LeaveLobby", sceNpMatching2LeaveLobby},
    {0xCFEBFA4Au, "sceNpMatching2CreateRoom", sceNpMatching2CreateRoom},
    // sceNpScore (11)
    {0xB9F93BBBu, "sceNpScoreCreateTitleCtx", sceNpScoreCreateTitleCtx},
    {0x259113B8u, "sceNpScoreDestroyTitleCtx", sceNpScoreDestroyTitleCtx},
    {0x6F5E8143u, "sceNpScoreCreateTransactionCtx", sceNpScoreCreateTransactionCtx},
    {0xC5F4CF82u, "sceNpScoreDestroyTransactionCtx", sceNpScoreDestroyTransactionCtx},
    {0x29DD45DCu, "sceNpScoreSetTimeout", sceNpScoreSetTimeout},
    {0x2706EAA1u, "sceNpScoreSetPlayerCharacterId", sceNpScoreSetPlayerCharacterId},
    {0xEE5B20D9u, "sceNpScoreAbortTransaction", sceNpScoreAbortTransaction},
    {0xA7A090E5u, "sceNpScorePollAsync", sceNpScorePollAsync},
    {0x1A2704F7u, "sceNpScoreWaitAsync", sceNpScoreWaitAsync},
    {0xF0B1E399u, "sceNpScoreRecordScoreAsync", sceNpScoreRecordScoreAsync},
    {0x1672170Eu, "sceNpScoreRecordScore", sceNpScoreRecordScore},
    // sceNpSignaling (10)
    {0x5A671298u, "sceNpSignalingInit", sceNpSignalingInit},
    {0xE0D0E6B8u, "sceNpSignalingTerm", sceNpSignalingTerm},
    {0x6356082Eu, "sceNpSignalingCreateCtx", sceNpSignalingCreateCtx},
    {0xA8CF8451u, "sceNpSignalingDestroyCtx", sceNpSignalingDestroyCtx},
    {0x60897C38u, "sceNpSignalingActivateConnection", sceNpSignalingActivateConnection},
    {0xFD0EB5AEu, "sceNpSignalingDeactivateConnection", sceNpSignalingDeactivateConnection},
    {0xCA0A2D04u, "sceNpSignalingGetConnectionStatus", sceNpSignalingGetConnectionStatus},
    {0x155DE760u, "sceNpSignalingGetConnectionInfo", sceNpSignalingGetConnectionInfo},
    {0x9AD7FBD1u, "sceNpSignalingGetLocalNetInfo", sceNpSignalingGetLocalNetInfo},
    {0x75EB50CBu, "sceNpSignalingGetPeerNetInfo", sceNpSignalingGetPeerNetInfo},
    // sceNpSns (6)
    {0xF0FAB23Fu, "sceNpSnsInit", sceNpSnsInit},
    {0xA9BC7CB4u, "sceNpSnsTerm", sceNpSnsTerm},
    {0x7D25BDABu, "sceNpSnsFbCheckThisUserAccount", sceNpSnsFbCheckThisUserAccount},
    {0xBA8C569Eu, "sceNpSnsFbGetLongAccessToken", sceNpSnsFbGetLongAccessToken},
    {0xCFD12A90u, "sceNpSnsFbPostFeedMessage", sceNpSnsFbPostFeedMessage},
    {0xDCFBB9A2u, "sceNpSnsCheckCallback", sceNpSnsCheckCallback},
    // sceNpTrophy (14)
    {0x9D32EC55u, "sceNpTrophySetStoragePath", sceNpTrophySetStoragePath},
    {0x39567781u, "sceNpTrophyInit", sceNpTrophyInit},
    {0xA7FABF4Du, "sceNpTrophyTerm", sceNpTrophyTerm},
    {0xE3BF9A28u, "sceNpTrophyCreateContext", sceNpTrophyCreateContext},
    {0x3741ECC7u, "sceNpTrophyDestroyContext", sceNpTrophyDestroyContext},
    {0x1C25470Du, "sceNpTrophyCreateHandle", sceNpTrophyCreateHandle},
    {0x623CD2DCu, "sceNpTrophyDestroyHandle", sceNpTrophyDestroyHandle},
    {0x1197B52Cu, "sceNpTrophyRegisterContext", sceNpTrophyRegisterContext},
    {0x370136FEu, "sceNpTrophyGetRequiredDiskSpace", sceNpTrophyGetRequiredDiskSpace},
    {0x49D18217u, "sceNpTrophyGetGameInfo", sceNpTrophyGetGameInfo},
    {0xFCE6D30Au, "sceNpTrophyGetTrophyInfo", sceNpTrophyGetTrophyInfo},
    {0x8CEEDD21u, "sceNpTrophyUnlockTrophy", sceNpTrophyUnlockTrophy},
    {0xB3AC3478u, "sceNpTrophyGetTrophyUnlockState", sceNpTrophyGetTrophyUnlockState},
    {0x079F0E87u, "sceNpTrophyGetGameProgress", sceNpTrophyGetGameProgress},
    // sceNpTus (15)
    {0x8F87A06Bu, "sceNpTusInit", sceNpTusInit},
    {0x225AED26u, "sceNpTusTerm", sceNpTusTerm},
    {0x2FC02080u, "sceNpTusCreateCtx", sceNpTusCreateCtx},
    {0x04F2511Bu, "sceNpTusDestroyCtx", sceNpTusDestroyCtx},
    {0xD2F0ABA8u, "sceNpTusSetVariable", sceNpTusSetVariable},
    {0x6B6E6CA0u, "sceNpTusGetVariable", sceNpTusGetVariable},
    {0x47E9424Au, "sceNpTusTryAndSetVariable", sceNpTusTryAndSetVariable},
    {0x94989003u, "sceNpTusAddAndGetVariable", sceNpTusAddAndGetVariable},
    {0xAF985783u, "sceNpTusDeleteMultiSlotVariable", sceNpTusDeleteMultiSlotVariable},
    {0x7D5F0F0Eu, "sceNpTusSetData", sceNpTusSetData},
    {0x8DDD0D85u, "sceNpTusGetData", sceNpTusGetData},
    {0xE0719847u, "sceNpTusDeleteMultiSlotData", sceNpTusDeleteMultiSlotData},
    {0x19BCE18Cu, "sceNpTusPollAsync", sceNpTusPollAsync},
    {0xB8E8FF22u, "sceNpTusWaitAsync", sceNpTusWaitAsync},
    {0x31E32D55u, "sceNpTusAbortRequest", sceNpTusAbortRequest},
    // sceNpUtil (10)
    {0xC2CED2B7u, "sceNpUtilBandwidthTestInitStart", sceNpUtilBandwidthTestInitStart},
    {0xC880F37Du, "sceNpUtilBandwidthTestGetStatus", sceNpUtilBandwidthTestGetStatus},
    {0x432B3CBFu, "sceNpUtilBandwidthTestShutdown", sceNpUtilBandwidthTestShutdown},
    {0xC99EE313u, "sceNpUtilBandwidthTestAbort", sceNpUtilBandwidthTestAbort},
    {0x95244392u, "sceNpUtilGetNpEnv", sceNpUtilGetNpEnv},
    {0xF1627C59u, "sceNpUtilSetNpEnv", sceNpUtilSetNpEnv},
    {0x740CCCB5u, "sceNpUtilCheckOnlineId", sceNpUtilCheckOnlineId},
    {0x88E074ECu, "sceNpUtilGetParentalControlInfo", sceNpUtilGetParentalControlInfo},
    {0xD208F91Du, "sceNpUtilCmpNpId", sceNpUtilCmpNpId},
    {0xF5FF5F31u, "sceNpUtilCmpNpIdInOrder", sceNpUtilCmpNpIdInOrder},
    // sys_net (25)
    {0x139A9E9Bu, "sys_net_initialize_network_ex", sys_net_initialize_network_ex},
    {0xB68D5625u, "sys_net_finalize_network", sys_net_finalize_network},
    {0x8AF94576u, "sys_net_bnet_socket", sys_net_bnet_socket},
    {0x33BF134Cu, "sys_net_bnet_close", sys_net_bnet_close},
    {0xE95FE4BAu, "sys_net_bnet_bind", sys_net_bnet_bind},
    {0xCD4F691Bu, "sys_net_bnet_listen", sys_net_bnet_listen},
    {0x4FD0DD97u, "sys_net_bnet_accept", sys_net_bnet_accept},
    {0x5B2D5DF9u, "sys_net_bnet_connect", sys_net_bnet_connect},
    {0xD816B7ACu, "sys_net_bnet_shutdown", sys_net_bnet_shutdown},
    {0xF07974DFu, "sys_net_bnet_send", sys_net_bnet_send},
    {0xFDD54333u, "sys_net_bnet_sendto", sys_net_bnet_sendto},
    {0x58FD8000u, "sys_net_bnet_recv", sys_net_bnet_recv},
    {0xB1B4ED62u, "sys_net_bnet_recvfrom", sys_net_bnet_recvfrom},
    {0x41396F22u, "sys_net_bnet_setsockopt", sys_net_bnet_setsockopt},
    {0xE89EFB51u, "sys_net_bnet_getsockopt", sys_net_bnet_getsockopt},
    {0x0F411118u, "sys_net_bnet_getsockname", sys_net_bnet_getsockname},
    {0xEE48BDE4u, "sys_net_bnet_getpeername", sys_net_bnet_getpeername},
    {0xACA25867u, "sys_net_bnet_poll", sys_net_bnet_poll},
    {0x5A3F6B1Eu, "sys_net_bnet_select", sys_net_bnet_select},
    {0xCE77FCD4u, "sys_net_bnet_inet_pton", sys_net_bnet_inet_pton},
    {0x43836F66u, "sys_net_bnet_inet_aton", sys_net_bnet_inet_aton},
    {0xCD4A75DDu, "sys_net_bnet_inet_addr", sys_net_bnet_inet_addr},
    {0xBCDA6AA3u, "sys_net_bnet_inet_ntoa", sys_net_bnet_inet_ntoa},
    {0x694EB5ABu, "sys_net_bnet_gethostbyname", sys_net_bnet_gethostbyname},
    {0xA1E1C9D1u, "sys_net_errno_loc", sys_net_errno_loc},
    // sysPrxForUser (56)
    {0xC8F6F985u, "sys_lwmutex_reset_all", sys_lwmutex_reset_all},
    {0xE6F2C1E7u, "sys_process_exit", hle_sys_process_exit},
    {0x75ACD353u, "sys_process_getpid", hle_sys_process_getpid},
    {0x1D9F4942u, "sys_process_get_number_of_object", sys_process_get_number_of_object},
    {0xCAA5940Au, "sys_process_is_spu_lock_line_reservation_address", hle_sys_process_is_spu_lock_line_reservation_address},
    {0x9F04F7AFu, "_sys_printf", _sys_printf},
    {0x9FB6228Eu, "_sys_trap_process", _sys_trap_process},
    {0xA1F9EAFEu, "_sys_sprintf", _sys_sprintf},
    {0x06574237u, "_sys_snprintf", _sys_snprintf},
    {0x2D36462Bu, "_sys_strlen", _sys_strlen},
    {0xD3039D4Du, "_sys_strncpy", _sys_strncpy},
    {0x052D29A6u, "_sys_strcat", _sys_strcat},
    {0x459B4393u, "_sys_strcmp", _sys_strcmp},
    {0x99C88692u, "_sys_strcpy", _sys_strcpy},
    {0x996F7CF8u, "_sys_strncat", _sys_strncat},
    {0x04E83D2Cu, "_sys_strncmp", _sys_strncmp},
    {0x68B9B011u, "_sys_memset", _sys_memset},
    {0x6BF66EA7u, "_sys_memcpy", _sys_memcpy},
    {0xFB5DB080u, "_sys_memcmp", _sys_memcmp},
    {0xEEF75113u, "_sys_toupper", _sys_toupper},
    {0x4B2F301Au, "_sys_tolower", _sys_tolower},
    {0xA3E3BE68u, "sys_ppu_thread_once", sys_ppu_thread_once},
    {0x2F85C0EFu, "sys_lwmutex_create", hle_sys_lwmutex_create},
    {0x1573DC3Fu, "sys_lwmutex_lock", hle_sys_lwmutex_lock},
    {0xAEB78725u, "sys_lwmutex_trylock", hle_sys_lwmutex_trylock},
    {0x1BC200F4u, "sys_lwmutex_unlock", hle_sys_lwmutex_unlock},
    {0xC3476D0Cu, "sys_lwmutex_destroy", sys_lwmutex_destroy},
    {0xDA0EB71Au, "sys_lwcond_create", hle_sys_lwcond_create},
    {0xEF87A695u, "sys_lwcond_signal", hle_sys_lwcond_signal},
    {0xE9A1BD84u, "sys_lwcond_signal_all", hle_sys_lwcond_signal_all},
    {0x2A6D9D51u, "sys_lwcond_wait", hle_sys_lwcond_wait},
    {0x1C9A942Cu, "sys_lwcond_destroy", hle_sys_lwcond_destroy},
    {0xB142F46Du, "sys_heap_create_heap", sys_heap_create_heap},
    {0x8376EB05u, "sys_heap_destroy_heap", sys_heap_destroy_heap},
    {0x53C70743u, "sys_heap_malloc", sys_heap_malloc},
    {0x3C731F34u, "sys_heap_free", sys_heap_free},
    {0xBF36C02Eu, "sys_heap_memalign", sys_heap_memalign},
    {0x90AF992Cu, "sys_heap_create_heap_ret", sys_heap_create_heap_ret},
    {0xB2FCF2C8u, "_sys_heap_create_heap", _sys_heap_create_heap},
    {0xAEDE4B03u, "_sys_heap_delete_heap", _sys_heap_delete_heap},
    {0xBDB18F83u, "_sys_malloc", _sys_malloc},
    {0x318F17E1u, "_sys_memalign", _sys_memalign},
    {0xF7F7FB20u, "_sys_free", _sys_free},
    {0x6BDBE46Du, "_sys_realloc", _sys_realloc},
    {0x35168520u, "_sys_heap_malloc", _sys_heap_malloc},
    {0x44265C08u, "_sys_heap_memalign", _sys_heap_memalign},
    {0x8A561D92u, "_sys_heap_free", _sys_heap_free},
    {0xA2C7BA64u, "sys_prx_exitspawn_with_level", sys_prx_exitspawn_with_level},
    {0xE0998DBFu, "sys_prx_get_module_id_by_name", sys_prx_get_module_id_by_name},
    {0x71A8472Au, "sys_get_random_number", sys_get_random_number},
    {0xE75C40F2u, "sys_process_get_paramsfo", sys_process_get_paramsfo},
    {0x4C08CE2Cu, "sys_interrupt_tag_create", sys_interrupt_tag_create},
    {0x4175B766u, "sys_interrupt_tag_destroy", sys_interrupt_tag_destroy},
    {0xDB4AA0E4u, "sys_interrupt_thread_establish", sys_interrupt_thread_establish},
    {0x4A071D98u, "sys_interrupt_thread_disestablish", sys_interrupt_thread_disestablish},
    {0x6D728B5Fu, "sys_interrupt_thread_eoi", sys_interrupt_thread_eoi},
    // sys_rsx (1)
    {0x101682A1u, "sys_rsx_init", hle_sys_rsx_init},
};

// Called back from ppu_hle_init_table, which ppu_hle_init hands it to, so it runs when the runner
// reaches that step and not when the root is composed.
void ppu_hle_register_all(void) {
    // Walks the array in order and passes on all 1212 rows, without testing for empty or repeated
    // entries. The name and the function pointer come straight from static data, so both stay
    // valid for the life of the process.
    for (const ps3_hle_entry& row : k_rows) ps3_hle_register(row.nid, row.name, row.fn);
    // Comes after the loop because 0x21425307 is already among the rows with the plain handler.
    // The NID and name must be the same as in that row for both registrations to mean the same
    // guest function.
    ps3_hle_register_ctx(0x21425307u, "cellSaveDataListAutoLoad", ps3_savedata_list_auto_load);
}
