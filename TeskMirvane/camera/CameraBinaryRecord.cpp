/*
 * Writes and reads camera records as little-endian bytes, independent of the host's byte order.
 * The writing methods end in put and the typed reads in get, which checks the remaining length
 * before it moves. peekBinaryHeader works on a reader of its own, so the caller's iterators stay
 * where they are and the payload has to be located from headerLength.
 */
#include "TeskMirvane/camera/CameraBinaryRecord.h"

#include <bit>
#include <cstring>

namespace Orvo {

void BinaryRecordWriter::put(uint64_t v, int bytes) {
  // Lowest byte first: put(0x0102, 2) appends 02 and then 01.
  for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<char>(static_cast<unsigned char>((v >> (8 * i)) & 0xFF)));
}

void BinaryRecordWriter::f32(float v) { put(std::bit_cast<uint32_t>(v), 4); }

void BinaryRecordWriter::f64(double v) { put(std::bit_cast<uint64_t>(v), 8); }

void BinaryRecordWriter::header(uint16_t modelType) {
  u32(CameraSensorBinaryHeader::kMagic);
  u16(modelType);
  u32(CameraSensorBinaryHeader::kSize);
}

bool BinaryRecordReader::get(uint64_t& v, int bytes) {
  if (remaining() < static_cast<size_t>(bytes)) return false;
  uint64_t value = 0;
  // The cast to unsigned char comes first because plain char may be signed: 0xFF would widen as -1
  // and set all the higher bits.
  for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(static_cast<unsigned char>(pos_[i])) << (8 * i);
  pos_ += bytes;
  v = value;
  return true;
}

bool BinaryRecordReader::u16(uint16_t& v) {
  uint64_t raw = 0;
  if (!get(raw, 2)) return false;
  v = static_cast<uint16_t>(raw);
  return true;
}

bool BinaryRecordReader::u32(uint32_t& v) {
  uint64_t raw = 0;
  if (!get(raw, 4)) return false;
  v = static_cast<uint32_t>(raw);
  return true;
}

bool BinaryRecordReader::f32(float& v) {
  uint64_t raw = 0;
  if (!get(raw, 4)) return false;
  v = std::bit_cast<float>(static_cast<uint32_t>(raw));
  return true;
}

bool BinaryRecordReader::f64(double& v) {
  uint64_t raw = 0;
  if (!get(raw, 8)) return false;
  v = std::bit_cast<double>(raw);
  return true;
}

bool BinaryRecordReader::skip(size_t n) {
  if (remaining() < n) return false;
  pos_ += static_cast<std::ptrdiff_t>(n);
  return true;
}

std::optional<CameraSensorBinaryHeader> peekBinaryHeader(BinaryRecordReader::Iterator begin,
                                                         BinaryRecordReader::Iterator end) {
  BinaryRecordReader reader(begin, end);
  CameraSensorBinaryHeader h;
  if (!reader.u32(h.magic) || h.magic != CameraSensorBinaryHeader::kMagic) return std::nullopt;
  if (!reader.u16(h.modelType) || !reader.u32(h.headerLength)) return std::nullopt;
  return h;
}

}  // namespace Orvo
