// Images as the commands read them: every format OpenCV writes reads back as cv::imread reads it;
// a file cut short or corrupt is refused by name in the tool's words, and no decoder's own text
// reaches standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "ToolTestSupport.h"
#include "host/commands/CommandInputs.h"
#include "host/commands/CommandLine.h"

namespace fs = std::filesystem;

namespace {

using mirvane_host::readImage;
using mirvane_host::Refusal;

// Noise 131 pixels wide and 97 high, as cv::Mat takes rows first. The size sets the byte counts
// expected further down, and noise packs badly, which keeps the coded files long enough to be cut
// at fixed offsets.
cv::Mat randomImage(int type) {
  cv::Mat image(97, 131, type);
  cv::randu(image, 0, CV_MAT_DEPTH(type) == CV_16U ? 65535 : 255);
  if (CV_MAT_DEPTH(type) == CV_32F) image /= 255;
  return image;
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// read back at once. Binary mode keeps newline bytes as they are.
void writeBytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The first `count` bytes of `bytes`, and `bytes` without its last `count` ones.
std::string head(const std::string& bytes, size_t count) { return bytes.substr(0, count); }
// `count` must not exceed the size: the unsigned subtraction would wrap and the whole string come
// back.
std::string chopped(const std::string& bytes, size_t count) { return bytes.substr(0, bytes.size() - count); }

// cv::imread of the same file is the reference, not the image that was written, so lossy formats
// such as JPEG can be compared exactly.
TEST(ReadImage, ImagesOfEveryFormatReadAsOpenCvReadsThem) {
  const fs::path dir = tool_test::scratch("read-image-formats");
  const struct {
    const char* name;
    int type;
    std::vector<int> params;
  } cases[] = {
      {"colour.png", CV_8UC3, {}},
      {"alpha.png", CV_8UC4, {}},
      {"deep.png", CV_16UC1, {}},
      {"baseline.jpg", CV_8UC3, {}},
      {"grey.jpg", CV_8UC1, {}},
      {"progressive.jpg", CV_8UC3, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}},
      {"restarts.jpg", CV_8UC3, {cv::IMWRITE_JPEG_RST_INTERVAL, 2}},
      {"colour.bmp", CV_8UC3, {}},
      {"grey.bmp", CV_8UC1, {}},
      {"binary.pbm", CV_8UC1, {}},
      {"text.pbm", CV_8UC1, {cv::IMWRITE_PXM_BINARY, 0}},
      {"binary.pgm", CV_8UC1, {}},
      {"text.pgm", CV_8UC1, {cv::IMWRITE_PXM_BINARY, 0}},
      {"deep.pgm", CV_16UC1, {}},
      {"binary.ppm", CV_8UC3, {}},
      {"text.ppm", CV_8UC3, {cv::IMWRITE_PXM_BINARY, 0}},
      {"colour.pam", CV_8UC3, {}},
      {"grey.pam", CV_8UC1, {}},
      {"colour.pfm", CV_32FC3, {}},
      {"grey.pfm", CV_32FC1, {}},
      {"colour.hdr", CV_32FC3, {}},
      {"colour.tif", CV_8UC3, {}},
      {"colour.webp", CV_8UC3, {}},
      {"colour.jp2", CV_8UC3, {}},
      {"colour.ras", CV_8UC3, {}},
      {"colour.exr", CV_32FC3, {}},
  };
  for (const auto& c : cases) {
    const fs::path path = dir / c.name;
    ASSERT_TRUE(cv::imwrite(path.string(), randomImage(c.type), c.params)) << c.name;
    for (const int flags : {cv::IMREAD_UNCHANGED, cv::IMREAD_COLOR, cv::IMREAD_GRAYSCALE}) {
      const cv::Mat expected = cv::imread(path.string(), flags);
      ASSERT_FALSE(expected.empty()) << c.name;
      // Capture starts after cv::imread, so what OpenCV prints for the reference is not counted. A
      // throw from readImage still reaches the call that ends the capture; the image then stays
      // empty and fails the size check.
      testing::internal::CaptureStderr();
      cv::Mat image;
      EXPECT_NO_THROW(image = readImage(path.string(), flags)) << c.name;
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
      // Type and size must match first, as cv::norm throws on arrays that differ in either.
      ASSERT_EQ(image.type(), expected.type()) << c.name;
      ASSERT_EQ(image.size(), expected.size()) << c.name;
      EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0) << c.name;
    }
  }
  // What follows a JPEG's end marker or a PNG's IEND chunk (a camera's trailer, say) is not the image's.
  for (const char* name : {"baseline.jpg", "colour.png"}) {
    const fs::path trailed = dir / ("trailed-" + std::string(name));
    // The 12 bytes hold a JPEG start marker and end in a lone 0xFF, so a reader that went on
    // looking for markers past the image's end would meet both.
    writeBytes(trailed, tool_test::readText(dir / name) + std::string("\xff\xd8 trailer \xff", 12));
    EXPECT_EQ(readImage(trailed.string(), cv::IMREAD_COLOR).size(), cv::Size(131, 97)) << name;
  }
}

TEST(ReadImage, ImagesCutShortOrCorruptAreRefusedInTheToolsWords) {
  const fs::path dir = tool_test::scratch("read-image-damaged");
  // Writes an undamaged file, its encoder picked by the extension, and returns its bytes.
  const auto written = [&](const char* name, int type) {
    const fs::path path = dir / ("whole-" + std::string(name));
    EXPECT_TRUE(cv::imwrite(path.string(), randomImage(type))) << name;
    return tool_test::readText(path);
  };
  const std::string jpg = written("a.jpg", CV_8UC3), png = written("a.png", CV_8UC3), bmp = written("a.bmp", CV_8UC3),
                    pgm = written("a.pgm", CV_8UC1), pam = written("a.pam", CV_8UC3), pfm = written("a.pfm", CV_32FC3),
                    hdr = written("a.hdr", CV_32FC3), exr = written("a.exr", CV_32FC3);
  // A JPEG with coded bytes left out of its scan: whole in structure, but its decoder finds the gap.
  const size_t scan = jpg.find("\xff\xda");
  // Leaves out 400 bytes, from 3000 to 3399 past the scan marker; the headers and the end marker
  // stay.
  const std::string gap = jpg.substr(0, scan + 3000) + jpg.substr(scan + 3400);
  std::string flipped = png;
  // The chunk type takes four bytes, so this flips the lowest bit of data byte 96. Length and
  // layout stay as they were, but the stored CRC no longer matches.
  flipped[png.find("IDAT") + 100] ^= 1;
  std::string undefinedMarker = jpg;
  undefinedMarker.replace(scan + 2000, 2, "\xff\x02");
  // Cuts of 2 and 12 bytes take off exactly the JPEG end marker and the PNG IEND chunk (length,
  // type and CRC, no data).
  const struct {
    const char* name;
    std::string bytes;
    // Start of the expected reason. Its byte counts follow from the image size: 131 x 97 = 12707
    // for PGM, times 3 = 38121 for PAM, times 12 = 152484 for PFM. A BMP row of 393 bytes is
    // padded to 396, and 97 rows give 38412.
    std::string says;
  } cases[] = {
      {"half.jpg", head(jpg, jpg.size() / 2), "the image is cut short (the JPEG data ends before its end marker)"},
      {"no-end.jpg", chopped(jpg, 2), "the image is cut short (the JPEG data ends before its end marker)"},
      {"header.jpg", head(jpg, 40), "the image is cut short"},
      {"gap.jpg", gap, "the image is corrupt (its JPEG data is damaged)"},
      {"marker.jpg", undefinedMarker, "the image is corrupt (its JPEG data holds an undefined marker at byte"},
      {"half.png", head(png, png.size() / 2), "the image is cut short (its PNG chunk \"IDAT\" at byte"},
      {"no-iend.png", chopped(png, 12), "the image is cut short (the PNG data ends before its IEND chunk)"},
      {"crc.png", flipped, "the image is corrupt (its PNG chunk \"IDAT\" at byte"},
      {"header.bmp", head(bmp, 40), "the image is cut short (the BMP header ends beyond the file)"},
      {"half.bmp", head(bmp, bmp.size() / 2), "the image is cut short (its header declares 38412 bytes of pixels"},
      {"byte.pgm", chopped(pgm, 1),
       "the image is cut short (its header declares 12707 bytes of pixels, the file holds"},
      {"header.pgm", head(pgm, 9), "the image is cut short (the file ends within its header)"},
      {"half.pam", head(pam, pam.size() / 2), "the image is cut short (its header declares 38121 bytes of pixels"},
      {"half.pfm", head(pfm, pfm.size() / 2), "the image is cut short (its header declares 152484 bytes of pixels"},
      {"half.hdr", head(hdr, hdr.size() / 2), "the image is cut short (the decoder ran out of data)"},
      {"half.exr", head(exr, exr.size() / 2), "not an image OpenCV reads (its decoder stopped on it)"},
  };
  for (const auto& c : cases) {
    const fs::path path = dir / c.name;
    writeBytes(path, c.bytes);
    testing::internal::CaptureStderr();
    // Stays empty if nothing is refused, which fails the prefix check below; an exception other
    // than Refusal leaves the test body and fails the test.
    std::string message;
    try {
      readImage(path.string(), cv::IMREAD_COLOR);
    } catch (const Refusal& e) {
      message = e.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
    // rfind from position 0 can match at the start alone, so the message must open with the path
    // and the reason; what follows, such as a byte offset, is free.
    EXPECT_EQ(message.rfind("cannot read an image from " + path.string() + ": " + c.says, 0), 0u) << c.name << "\n"
                                                                                                  << message;
  }
}

}  // namespace
