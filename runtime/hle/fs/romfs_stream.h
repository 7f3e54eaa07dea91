// A file of the mounted game image as a standard input stream, for readers
// written against streams (the title's D00 archive readers): positioned
// reads through the image reader, seekable, never moving the image's own
// descriptor.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>

// The file at `path` (relative to the image's root); null when no image is
// mounted or it holds no such file. The stream reads nothing once the image
// it was opened on is unmounted; the image must stay the one it was opened
// on while the stream is read.
std::unique_ptr<std::istream> romfs_open_stream(const char* path);
