/*
 * Serves one file of the mounted image through std::istream. Opening looks the path up once and
 * keeps just the data offset and size; the buffer then fetches blocks of up to 64 KiB by
 * positioned reads, so each stream has its own position.
 */
#include "runtime/hle/fs/romfs_stream.h"

#include <streambuf>
#include <vector>

#include "runtime/hle/fs/romfs.h"

namespace {

class romfs_buf : public std::streambuf {
public:
    romfs_buf(uint64_t offset, uint64_t size) : offset_(offset), size_(size), buf_(65536) {}

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        const int64_t n = telvoro_ios_romfs_pread(offset_, size_, pos_, buf_.data(), buf_.size());
        // A failed read looks like end of file to the stream's user.
        if (n <= 0) return traits_type::eof();
        start_ = pos_;
        pos_ += (uint64_t)n;
        setg(buf_.data(), buf_.data(), buf_.data() + n);
        return traits_type::to_int_type(*gptr());
    }
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        // The reader's position, not pos_: after a first full block with 100 bytes consumed, pos_
        // is 65536 but this gives 100.
        const int64_t base = dir == std::ios_base::beg   ? 0
                             : dir == std::ios_base::end ? (int64_t)size_
                                                         : (int64_t)(start_ + (uint64_t)(gptr() - eback()));
        const int64_t at = base + off;
        if (at < 0 || (uint64_t)at > size_) return pos_type(off_type(-1));
        pos_ = start_ = (uint64_t)at;
        // Empties the buffer so that the next read refills from the new position; even a plain
        // tellg does this.
        setg(buf_.data(), buf_.data(), buf_.data());
        return pos_type(at);
    }
    pos_type seekpos(pos_type at, std::ios_base::openmode which) override {
        return seekoff(off_type(at), std::ios_base::beg, which);
    }

private:
    uint64_t offset_, size_;
    uint64_t pos_ = 0;    // of the next read from the image
    uint64_t start_ = 0;  // of the buffer's first byte
    std::vector<char> buf_;
};

class romfs_stream : public std::istream {
public:
    // The base is built before buf_ exists, so the buffer is attached afterwards, which also
    // clears the error state a null buffer sets.
    romfs_stream(uint64_t offset, uint64_t size) : std::istream(nullptr), buf_(offset, size) { rdbuf(&buf_); }

private:
    romfs_buf buf_;
};

}  // namespace

std::unique_ptr<std::istream> romfs_open_stream(const char* path) {
    int folder = 1;
    uint64_t offset = 0, size = 0;
    if (!path || telvoro_ios_romfs_lookup(path, nullptr, &folder, &offset, &size) != 0 || folder) return nullptr;
    return std::make_unique<romfs_stream>(offset, size);
}
