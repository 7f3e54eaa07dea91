/* The codec road: a short ATRAC3plus sound file of the game folder read
 * whole with cellFs and decoded with cellAtrac until every sample is out. */
#include <stdint.h>

#include "codec_fw.h"
#include "demo.h"
#include "fs_fw.h"

/* Loads the sound file into s_file, sets up a decoder over that buffer and decodes until a call
   returns nonzero. Each call writes to the same s_pcm, since only the sample counts are checked. */
#define CODEC_TONE "/dev_bdvd/PS3_GAME/USRDIR/sound/tone.at3"
#define CODEC_FILE_MAX 16384
#define CODEC_CALLS_MAX 64

static uint8_t s_file[CODEC_FILE_MAX] __attribute__((aligned(16)));
static float s_pcm[2048 * 2];
static CellAtracHandle s_handle;

static uint64_t read_tone(void) {
    int32_t fd = -1;
    uint64_t got = 0;
    if (cellFsOpen(CODEC_TONE, CELL_FS_O_RDONLY, &fd, 0, 0) != 0) return 0;
    /* A failed read reports zero bytes, which demo_codec treats like a failed open. */
    if (cellFsRead(fd, s_file, sizeof s_file, &got) != 0) got = 0;
    cellFsClose(fd);
    return got;
}

int demo_codec(void) {
    const uint64_t size = read_tone();
    if (size == 0) {
        out("[demo] atrac: %s does not read", CODEC_TONE);
        return 0;
    }
    uint32_t work = 0, channels = 0;
    int32_t rc = cellAtracSetDataAndGetMemSize(&s_handle, s_file, (uint32_t)size, (uint32_t)size, &work);
    /* Each step runs only if the previous one gave 0, so rc keeps the first failure. */
    if (rc == 0) rc = cellAtracCreateDecoder(&s_handle, 0, 0, 0);
    if (rc == 0) rc = cellAtracGetChannel(&s_handle, &channels);
    if (rc == CODEC_NOT_SERVED) {
        out("[demo] atrac: no ATRAC3plus decoder here");
        return 1;
    }
    if (rc != 0) {
        out("[demo] atrac: set-up failed (0x%08X)", (uint32_t)rc);
        return 0;
    }
    uint32_t calls = 0, total = 0, finished = 0;
    for (;;) {
        uint32_t samples = 0;
        int32_t remain = 0;
        rc = cellAtracDecode(&s_handle, s_pcm, &samples, &finished, &remain);
        if (rc != 0) break;
        total += samples;
        /* The cap ends the loop if the decoder never stops; rc is then 0 and the final check
           fails. */
        if (++calls == CODEC_CALLS_MAX) break;
    }
    cellAtracDeleteDecoder(&s_handle);
    out("[demo] atrac: %u channels, %u calls, %u samples, then 0x%08X", channels, calls, total, (uint32_t)rc);
    /* Success needs the all-decoded code, the finished flag and 20480 - 368 = 20112 samples in
       total. */
    return rc == CELL_ATRAC_ERROR_ALLDATA_IS_DECODED && finished == 1 && total == 10 * 2048 - 368;
}
