// The binary camera record: byte layout, the reader's bounds, and the factory on good, odd,
// truncated and random buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "CameraTestSupport.h"
#include "TeskMirvane/camera/CameraBinaryRecord.h"
#include "TeskMirvane/camera/SingleCameraCalibration.h"

namespace {

using namespace camera_test;
using Iter = std::vector<char>::const_iterator;

// The index map is an output that the call demands; it is dropped here because only the values are
// compared.
std::vector<double> paramsOf(const Orvo::CameraSensor& cam) {
  std::vector<int> map;
  return cam.getParamsVector(map);
}

// The writer appends, so starting from an empty vector makes offset 0 the first byte of the
// record.
std::vector<char> recordOf(const Basic& b) {
  std::vector<char> bytes;
  SingleCameraCalibration(b).toBinary(bytes);
  return bytes;
}

// Where plain char is signed, 0x9D would read as a negative number and not equal the expected
// constant. The cast gives 0 to 255.
uint8_t byteAt(const std::vector<char>& v, size_t i) { return static_cast<uint8_t>(v[i]); }

TEST(BinaryRecord, FieldsAreLittleEndianAtAnyOffset) {
  std::vector<char> bytes{'x'};  // odd start: nothing may rely on alignment
  // The writer adds to the vector it is given, behind the byte already there, so the fields start
  // at offsets 1, 3, 7 and 11.
  Orvo::BinaryRecordWriter w(bytes);
  w.u16(0xBEEF);
  w.u32(0x5B2E9D41);
  w.f32(-1.5f);
  w.f64(1.0 / 3.0);
  ASSERT_EQ(bytes.size(), 1u + 2 + 4 + 4 + 8);
  // The low byte comes first: 0xBEEF is stored as EF BE, and 0x5B2E9D41 as 41 9D 2E 5B in bytes 3
  // to 6.
  EXPECT_EQ(byteAt(bytes, 1), 0xEF);
  EXPECT_EQ(byteAt(bytes, 2), 0xBE);
  EXPECT_EQ(byteAt(bytes, 3), 0x41);
  EXPECT_EQ(byteAt(bytes, 6), 0x5B);
  float f = -1.5f;
  uint32_t fBits;
  // Copies the bits of the float into an integer; reading them through a cast pointer would be
  // undefined behaviour.
  std::memcpy(&fBits, &f, 4);
  EXPECT_EQ(byteAt(bytes, 7), fBits & 0xFF);

  Orvo::BinaryRecordReader r(bytes.cbegin() + 1, bytes.cend());
  uint16_t a = 0;
  uint32_t b = 0;
  float c = 0;
  double d = 0;
  // The && runs the reads from left to right and stops at the first failure, so the fields are
  // taken in the order in which they were written.
  ASSERT_TRUE(r.u16(a) && r.u32(b) && r.f32(c) && r.f64(d));
  EXPECT_EQ(a, 0xBEEF);
  EXPECT_EQ(b, 0x5B2E9D41u);
  EXPECT_EQ(c, -1.5f);
  EXPECT_EQ(d, 1.0 / 3.0);
  EXPECT_EQ(r.remaining(), 0u);
  // Past the end: fails, reads nothing, keeps the position.
  const Iter at = r.position();
  EXPECT_FALSE(r.u16(a));
  EXPECT_FALSE(r.skip(1));
  EXPECT_TRUE(r.position() == at);
  // The failed read must leave the variable alone, so it still holds the first field.
  EXPECT_EQ(a, 0xBEEF);
}

TEST(BinaryRecord, PinholeRecordLayout) {
  const Basic b = strongDistortion();
  const std::vector<char> bytes = recordOf(b);
  // A header of 10 bytes and 15 doubles: 10 + 15·8 = 130.
  ASSERT_EQ(bytes.size(), 130u);
  // Four bytes of magic number, two of model type (0) and four of header length (10), each with
  // the low byte first.
  const uint8_t header[10] = {0x41, 0x9D, 0x2E, 0x5B, 0, 0, 10, 0, 0, 0};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(byteAt(bytes, i), header[i]) << i;
  const std::vector<double> values = paramsOf(SingleCameraCalibration(b));
  for (int i = 0; i < 15; ++i) {
    uint64_t bits = 0;
    // Puts the value together by shifts, which gives the same number on a host of either byte
    // order. Value i starts at byte 10 + 8·i, in the order of the parameter vector.
    for (int k = 0; k < 8; ++k) bits |= uint64_t(byteAt(bytes, 10 + 8 * i + k)) << (8 * k);
    double v;
    std::memcpy(&v, &bits, 8);
    EXPECT_EQ(v, values[i]) << i;
  }
  // Appends: what was in the vector stays.
  std::vector<char> more{'a', 'b'};
  SingleCameraCalibration(b).toBinary(more);
  EXPECT_EQ(more.size(), 132u);
  EXPECT_EQ(more[0], 'a');
}

TEST(BinaryRecord, RecordsAreReadOneAfterTheOther) {
  std::vector<char> bytes = recordOf(mildDistortion());
  const std::vector<char> second = recordOf(strongDistortion());
  bytes.insert(bytes.end(), second.begin(), second.end());
  Iter it = bytes.cbegin();
  const auto a = Orvo::CameraSensor::createFromBinary(it, bytes.cend());
  // The factory moves the caller's iterator behind the record it has read. That is what lets the
  // second call start at the right byte.
  EXPECT_TRUE(it == bytes.cbegin() + 130);
  const auto b = Orvo::CameraSensor::createFromBinary(it, bytes.cend());
  EXPECT_TRUE(it == bytes.cend());
  // Both results are checked before they are dereferenced, since the factory reports failure by a
  // null pointer.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(paramsOf(*a), paramsOf(SingleCameraCalibration(mildDistortion())));
  EXPECT_EQ(paramsOf(*b), paramsOf(SingleCameraCalibration(strongDistortion())));
  EXPECT_EQ(b->getClassType(), SingleCameraCalibration::Class());
  std::vector<int> map;
  b->getParamsVector(map);
  EXPECT_EQ(map.size(), 15u);
  EXPECT_EQ(map[14], 14);
  // A camera built from a record has the channel number -1.
  EXPECT_EQ(b->getChannelID(), -1);
}

TEST(BinaryRecord, LongerHeaderIsSkippedAndBarePayloadIsPinhole) {
  const std::vector<char> plain = recordOf(mildDistortion());
  const std::vector<double> expected = paramsOf(SingleCameraCalibration(mildDistortion()));

  std::vector<char> longer(plain.begin(), plain.begin() + 10);
  // Byte 6 is the low byte of the header length. It now says 16, and six filler bytes follow, so
  // the reader has to find the payload by this length and not by a fixed 10.
  longer[6] = 16;
  longer.insert(longer.end(), {1, 2, 3, 4, 5, 6});
  longer.insert(longer.end(), plain.begin() + 10, plain.end());
  Iter it = longer.cbegin();
  const auto fromLonger = Orvo::CameraSensor::createFromBinary(it, longer.cend());
  ASSERT_TRUE(fromLonger);
  EXPECT_EQ(paramsOf(*fromLonger), expected);
  EXPECT_TRUE(it == longer.cend());

  // Without the header the 120 bytes of payload do not start with the magic number, and they are
  // then read as a pinhole camera.
  const std::vector<char> bare(plain.begin() + 10, plain.end());
  it = bare.cbegin();
  const auto fromBare = Orvo::CameraSensor::createFromBinary(it, bare.cend());
  ASSERT_TRUE(fromBare);
  EXPECT_EQ(paramsOf(*fromBare), expected);
  EXPECT_TRUE(it == bare.cend());
}

// Records that cannot be read give null. An unknown model type skips its header; everything
// else leaves the iterator where it was.
TEST(BinaryRecord, UnreadableRecordsGiveNull) {
  const std::vector<char> plain = recordOf(mildDistortion());
  auto withHeaderLength = [&](uint32_t len) {
    std::vector<char> v = plain;
    // Overwrites bytes 6 to 9, the header length, low byte first. The magic number stays valid, so
    // the reader does get as far as this field.
    for (int k = 0; k < 4; ++k) v[6 + k] = static_cast<char>((len >> (8 * k)) & 0xFF);
    return v;
  };
  auto withType = [&](uint16_t type) {
    std::vector<char> v = plain;
    // Bytes 4 and 5 hold the model type.
    v[4] = static_cast<char>(type & 0xFF);
    v[5] = static_cast<char>(type >> 8);
    return v;
  };
  struct Case {
    const char* name;
    std::vector<char> bytes;
    // Bytes by which the iterator has to move although no camera results: 10 for an unknown type,
    // otherwise 0.
    std::ptrdiff_t iteratorMoves;
  };
  // Lengths below 10 would end inside the fixed fields, and 131 lies one byte behind the 130 of
  // the record. Type 3 is unknown to the factory, while types 1 and 2 are known but need more
  // payload than a pinhole record offers.
  const Case cases[] = {
      {"empty", {}, 0},
      {"shorter than the magic number", {0x41, char(0x9D), 0x2E}, 0},
      {"magic number only", std::vector<char>(plain.begin(), plain.begin() + 4), 0},
      {"header cut short", std::vector<char>(plain.begin(), plain.begin() + 9), 0},
      {"header only", std::vector<char>(plain.begin(), plain.begin() + 10), 0},
      {"payload one byte short", std::vector<char>(plain.begin(), plain.end() - 1), 0},
      {"header length 9", withHeaderLength(9), 0},
      {"header length 0", withHeaderLength(0), 0},
      {"header length past the end", withHeaderLength(131), 0},
      {"header length 0xFFFFFFFF", withHeaderLength(0xFFFFFFFFu), 0},
      {"bare payload too short", std::vector<char>(plain.begin() + 10, plain.end() - 1), 0},
      {"type 3", withType(3), 10},
      {"type 0xFFFF", withType(0xFFFF), 10},
      {"type 1 with a payload shorter than its block", withType(1), 0},
      // A type-2 payload has 160 bytes; the 120 of a pinhole record do not make one.
      {"type 2 with a pinhole payload", withType(2), 0},
  };
  for (const Case& c : cases) {
    Iter it = c.bytes.cbegin();
    EXPECT_FALSE(Orvo::CameraSensor::createFromBinary(it, c.bytes.cend())) << c.name;
    EXPECT_EQ(it - c.bytes.cbegin(), c.iteratorMoves) << c.name;
  }
  Iter it = plain.cbegin() + 10;
  // Called directly, the payload reader gets 119 of the 120 bytes it needs and must refuse without
  // moving the iterator.
  EXPECT_FALSE(SingleCameraCalibration::fromBinary(it, plain.cend() - 1));
  EXPECT_TRUE(it == plain.cbegin() + 10);
}

// Random bytes, and random bytes behind a valid magic number, never crash or read outside the
// buffer (the sanitizer build checks the reads); the iterator stays inside [begin, end].
TEST(BinaryRecord, RandomBuffersNeverCrash) {
  // The fixed seed makes a failing round come back in the next run.
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 300);
  const std::vector<char> plain = recordOf(mildDistortion());
  int read = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<char> bytes(static_cast<size_t>(length(rng)));
    for (char& c : bytes) c = static_cast<char>(byte(rng));
    // One round in three stays fully random. The others get the magic number, and every second one
    // of those also a valid pinhole header, so that the reader gets beyond its first check.
    if (round % 3 != 0 && bytes.size() >= 4) std::copy(plain.begin(), plain.begin() + 4, bytes.begin());
    if (round % 3 == 2 && bytes.size() >= 10)
      bytes[6] = 10, bytes[7] = bytes[8] = bytes[9] = 0, bytes[4] = bytes[5] = 0;
    // Exactly sized buffers, so that any read past the end is a heap overflow.
    std::unique_ptr<std::vector<char>> exact(new std::vector<char>(bytes));
    Iter it = exact->cbegin();
    const auto cam = Orvo::CameraSensor::createFromBinary(it, exact->cend());
    // Must hold whether or not a camera was read, because callers go on reading from this
    // position.
    ASSERT_TRUE(it >= exact->cbegin() && it <= exact->cend());
    if (cam) {
      ++read;
      std::vector<int> map;
      const size_t values = cam->getParamsVector(map).size();
      // A pinhole camera gives 15 values and a depth-dependent one 20.
      EXPECT_TRUE(values == 15u || values == 20u) << values;
    }
  }
  // Guards against a test that refuses everything. Of the 1000 rounds with a valid header, those
  // of 130 to 300 bytes can be read, about 1000·171/301 or 570, so the limit of 100 leaves much
  // room.
  EXPECT_GT(read, 100) << "some random records are long enough to read";
}

}  // namespace
