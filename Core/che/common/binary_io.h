// Little-endian encoding of the CHE model files: a writer that appends to a byte string and a
// bounds-checked reader that fails (and stays failed) instead of reading past the end.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace Korvalis::CHE {

// Appends encoded values to an owned byte string. Take moves that string out, so call it once,
// after the last Put.
class ByteWriter {
  public:
    template <typename T>
    void Put(T value) {
        static_assert(std::is_arithmetic_v<T>);
        // A bool is one byte, 0 or 1. Doubles go out as their 8-byte bit pattern; float fails the
        // static_assert. Integers go through their unsigned type, so int16 -2 is written as FE FF.
        if constexpr (std::is_same_v<T, bool>) {
            out_.push_back(value ? '\1' : '\0');
        } else if constexpr (std::is_floating_point_v<T>) {
            static_assert(sizeof(T) == 8);
            PutBytes(std::bit_cast<std::uint64_t>(value), 8);
        } else {
            PutBytes(static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(value)), sizeof(T));
        }
    }
    // A text: uint64 byte count, then the bytes.
    void PutText(std::string_view text) {
        Put<std::uint64_t>(text.size());
        out_.append(text);
    }
    void PutRaw(std::string_view bytes) { out_.append(bytes); }
    const std::string& Data() const { return out_; }
    std::string Take() { return std::move(out_); }
    std::size_t Size() const { return out_.size(); }

  private:
    void PutBytes(std::uint64_t v, std::size_t n) {
        // Least significant byte first, whatever the host's byte order.
        for (std::size_t i = 0; i < n; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    std::string out_;
};

class ByteReader {
  public:
    explicit ByteReader(std::string_view data) : data_(data) {}

    template <typename T>
    bool Get(T& value) {
        static_assert(std::is_arithmetic_v<T>);
        constexpr std::size_t n = std::is_same_v<T, bool> ? 1 : sizeof(T);
        // Since pos_ never exceeds the size, the subtraction cannot underflow, and unlike pos_ + n
        // it cannot overflow. Once the reader has failed, every later Get fails.
        if (!ok_ || data_.size() - pos_ < n) return Fail();
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i)
            v |= static_cast<std::uint64_t>(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i);
        pos_ += n;
        if constexpr (std::is_same_v<T, bool>) {
            // A byte other than 0 or 1 is treated as corrupt and fails the reader.
            if (v > 1) return Fail();
            value = v != 0;
        } else if constexpr (std::is_floating_point_v<T>) {
            value = std::bit_cast<T>(v);
        } else {
            value = static_cast<T>(static_cast<std::make_unsigned_t<T>>(v));
        }
        return true;
    }
    // A text of at most `max_len` bytes.
    bool GetText(std::string& text, std::uint64_t max_len) {
        std::uint64_t len = 0;
        if (!Get(len)) return false;
        // The length is checked against both the cap and the bytes left before anything is copied.
        if (len > max_len || len > Remaining()) return Fail();
        text.assign(data_.substr(pos_, static_cast<std::size_t>(len)));
        pos_ += static_cast<std::size_t>(len);
        return true;
    }
    // True when `count` items of at least `min_item_bytes` each can still follow.
    bool CanHold(std::uint64_t count, std::uint64_t min_item_bytes) {
        if (!ok_) return false;
        // Dividing instead of multiplying avoids overflow. With 10 bytes left and 4 per item, at
        // most 2 items pass, and a minimum of 0 always passes.
        if (min_item_bytes != 0 && count > Remaining() / min_item_bytes) return Fail();
        return true;
    }
    std::size_t Remaining() const { return data_.size() - pos_; }
    std::size_t Position() const { return pos_; }
    bool AtEnd() const { return pos_ == data_.size(); }
    bool Ok() const { return ok_; }
    bool Fail() {
        ok_ = false;
        return false;
    }

  private:
    std::string_view data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace Korvalis::CHE
