#pragma once
// Binary camera-parameter record: little-endian fields packed without alignment, read and
// written byte by byte (never through casts of unaligned memory).
//
// Header (10 bytes): u32 magic 0x5B2E9D41, u16 model type, u32 header length (10; a reader
// continues at the header start plus this length). Type 0 payload: 15 f64 pinhole values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace Orvo {

struct CameraSensorBinaryHeader {
  static constexpr uint32_t kMagic = 0x5B2E9D41;
  static constexpr uint32_t kSize = 10;
  static constexpr uint16_t kTypePinhole = 0;
  static constexpr uint16_t kTypePinholeTable = 1;
  static constexpr uint16_t kTypeDepthDependent = 2;

  uint32_t magic = kMagic;
  uint16_t modelType = 0;
  uint32_t headerLength = kSize;
};

// Appends little-endian fields to a byte vector.
class BinaryRecordWriter {
 public:
  explicit BinaryRecordWriter(std::vector<char>& out) : out_(out) {}
  void u16(uint16_t v) { put(v, 2); }
  void u32(uint32_t v) { put(v, 4); }
  void f32(float v);
  void f64(double v);
  void header(uint16_t modelType);

 private:
  void put(uint64_t v, int bytes);
  std::vector<char>& out_;
};

// Reads little-endian fields from [begin, end). A read that does not fit fails, reads nothing
// and leaves the position where it was.
class BinaryRecordReader {
 public:
  using Iterator = std::vector<char>::const_iterator;
  BinaryRecordReader(Iterator begin, Iterator end) : pos_(begin), end_(end) {}

  size_t remaining() const { return static_cast<size_t>(end_ - pos_); }
  Iterator position() const { return pos_; }
  bool u16(uint16_t& v);
  bool u32(uint32_t& v);
  bool f32(float& v);
  bool f64(double& v);
  bool skip(size_t n);

 private:
  bool get(uint64_t& v, int bytes);
  Iterator pos_;
  Iterator end_;
};

// The header at `begin`, when [begin, end) starts with the magic number and holds the 10 header
// bytes; nullopt otherwise. The stored length is not checked here.
std::optional<CameraSensorBinaryHeader> peekBinaryHeader(BinaryRecordReader::Iterator begin,
                                                         BinaryRecordReader::Iterator end);

}  // namespace Orvo
