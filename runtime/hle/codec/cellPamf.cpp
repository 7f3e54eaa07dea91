// The cellPamf firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellPamf"

PS3_HLE_DEFAULT(cellPamfReaderInitialize)
PS3_HLE_DEFAULT(cellPamfReaderGetPresentationStartTime)
PS3_HLE_DEFAULT(cellPamfReaderGetPresentationEndTime)
PS3_HLE_DEFAULT(cellPamfReaderGetMuxRateBound)
PS3_HLE_DEFAULT(cellPamfReaderGetNumberOfStreams)
PS3_HLE_DEFAULT(cellPamfReaderGetNumberOfSpecificStreams)
PS3_HLE_DEFAULT(cellPamfReaderSetStreamWithType)
PS3_HLE_DEFAULT(cellPamfReaderSetStreamWithTypeAndChannel)
PS3_HLE_DEFAULT(cellPamfReaderSetStreamWithIndex)
PS3_HLE_DEFAULT(cellPamfReaderGetStreamInfo)
PS3_HLE_DEFAULT(cellPamfReaderGetStreamIndex)
PS3_HLE_DEFAULT(cellPamfStreamTypeToEsFilterId)
PS3_HLE_DEFAULT(cellPamfReaderGetNumberOfEp)
PS3_HLE_DEFAULT(cellPamfReaderGetEp)
