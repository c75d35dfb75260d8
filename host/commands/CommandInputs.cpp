#include "host/commands/CommandInputs.h"

#include <fcntl.h>
#include <oneapi/tbb/task_arena.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <opencv2/core/persistence.hpp>
#include <opencv2/imgcodecs.hpp>
#include <system_error>

#include "OrvoLib/Persistence.h"
#include "TeskMirvane/camera/SingleCameraCalibration.h"
#include "TeskMirvane/detection/BoardDetector.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"
#include "host/commands/CommandLine.h"
#include "host/commands/InputChecks.h"
#include "host/commands/ModuleSession.h"

namespace mirvane_host {

namespace {

const std::string kCutShort = "the image is cut short";
const std::string kCorrupt = "the image is corrupt";

unsigned byteAt(const std::string& b, size_t i) { return static_cast<unsigned char>(b[i]); }
uint32_t bigEndian32(const std::string& b, size_t i) {
  return byteAt(b, i) << 24 | byteAt(b, i + 1) << 16 | byteAt(b, i + 2) << 8 | byteAt(b, i + 3);
}
uint32_t littleEndian32(const std::string& b, size_t i) {
  return byteAt(b, i) | byteAt(b, i + 1) << 8 | byteAt(b, i + 2) << 16 | byteAt(b, i + 3) << 24;
}
uint32_t littleEndian16(const std::string& b, size_t i) { return byteAt(b, i) | byteAt(b, i + 1) << 8; }

std::string declaredAgainstHeld(uint64_t declared, uint64_t held) {
  return "its header declares " + std::to_string(declared) + " bytes of pixels, the file holds " + std::to_string(held);
}

// A JPEG ends at its end marker (EOI): the segments are walked by their lengths, each scan up to
// the next marker that is not a stuffed byte or a restart, so that markers inside a thumbnail or
// the coded data are not taken for it. Whatever follows EOI is not the image's.
std::string jpegDamage(const std::string& b) {
  const std::string cut = kCutShort + " (the JPEG data ends before its end marker)";
  const size_t n = b.size();
  size_t i = 2;
  for (;;) {
    while (i < n && byteAt(b, i) != 0xFF) ++i;  // stray bytes: the decoder judges them
    while (i < n && byteAt(b, i) == 0xFF) ++i;  // fill bytes
    if (i >= n) return cut;
    const unsigned marker = byteAt(b, i++);
    if (marker == 0xD9) return {};
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    if (marker < 0xC0)
      return kCorrupt + " (its JPEG data holds an undefined marker at byte " + std::to_string(i - 1) + ")";
    if (i + 2 > n) return cut;
    const size_t length = byteAt(b, i) << 8 | byteAt(b, i + 1);
    if (i + length > n) return cut;
    i += length;
    if (marker != 0xDA) continue;
    // Coded data of a scan: 0xFF is followed by 0x00 (stuffed) or a restart marker within it.
    for (;;) {
      const void* ff = i < n ? std::memchr(b.data() + i, 0xFF, n - i) : nullptr;
      if (!ff) return cut;
      i = static_cast<size_t>(static_cast<const char*>(ff) - b.data());
      size_t next = i + 1;
      while (next < n && byteAt(b, next) == 0xFF) ++next;
      if (next >= n) return cut;
      const unsigned code = byteAt(b, next);
      if (code != 0x00 && (code < 0xD0 || code > 0xD7)) break;
      i = next + 1;
    }
  }
}

uint32_t crc32Of(const char* data, size_t size) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t k = 0; k < 256; ++k) {
      uint32_t c = k;
      for (int bit = 0; bit < 8; ++bit) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[k] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t k = 0; k < size; ++k) crc = table[(crc ^ static_cast<unsigned char>(data[k])) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// A PNG is chunks up to IEND, each of the length it declares and with the CRC of its bytes.
std::string pngDamage(const std::string& b) {
  const size_t n = b.size();
  for (size_t i = 8;;) {
    if (i + 12 > n) return kCutShort + " (the PNG data ends before its IEND chunk)";
    const uint64_t length = bigEndian32(b, i);
    const std::string type = b.substr(i + 4, 4);
    if (length > 0x7FFFFFFFu)
      return kCorrupt + " (its PNG chunk at byte " + std::to_string(i) + " declares a length beyond 2^31)";
    if (i + 12 + length > n)
      return kCutShort + " (its PNG chunk \"" + type + "\" at byte " + std::to_string(i) + " ends beyond the file)";
    if (crc32Of(b.data() + i + 4, 4 + length) != bigEndian32(b, i + 8 + length))
      return kCorrupt + " (its PNG chunk \"" + type + "\" at byte " + std::to_string(i) + " fails its CRC check)";
    if (type == "IEND") return {};
    i += 12 + length;
  }
}

// An uncompressed BMP holds its rows (each padded to 4 bytes) from the pixel offset its header gives.
std::string bmpDamage(const std::string& b) {
  const size_t n = b.size();
  if (n < 18 || n < 14 + uint64_t(littleEndian32(b, 14))) return kCutShort + " (the BMP header ends beyond the file)";
  const uint32_t headerSize = littleEndian32(b, 14);
  const uint64_t offset = littleEndian32(b, 10);
  int64_t width, height;
  uint32_t bits, compression = 0;
  if (headerSize == 12) {  // the old OS/2 header
    width = littleEndian16(b, 18);
    height = littleEndian16(b, 20);
    bits = littleEndian16(b, 24);
  } else if (headerSize >= 40) {
    width = static_cast<int32_t>(littleEndian32(b, 18));
    height = static_cast<int32_t>(littleEndian32(b, 22));
    bits = littleEndian16(b, 28);
    compression = littleEndian32(b, 30);
  } else {
    return {};  // the decoder judges a header of another size
  }
  // Run-length or embedded JPEG/PNG pixels have no size to check here.
  if (compression != 0 && compression != 3 && compression != 6) return {};
  if (width <= 0 || height == 0 || (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32))
    return {};
  const uint64_t rows = static_cast<uint64_t>(height < 0 ? -height : height);
  const uint64_t rowBytes = (static_cast<uint64_t>(width) * bits + 31) / 32 * 4;
  const uint64_t held = n > offset ? n - offset : 0;
  if (rowBytes > held / rows) {
    const long double declared = static_cast<long double>(rowBytes) * rows;
    return kCutShort + " (" +
           declaredAgainstHeld(declared < 1e19L ? static_cast<uint64_t>(declared) : UINT64_MAX, held) + ")";
  }
  return {};
}

// The Netpbm family (PBM, PGM, PPM, PAM) and PFM: a text header, then the pixels raw.
std::string netpbmDamage(const std::string& b) {
  const size_t n = b.size();
  const char kind = b[1];
  size_t i = 2;
  const auto skipSpace = [&] {
    while (i < n) {
      if (b[i] == '#') {
        while (i < n && b[i] != '\n' && b[i] != '\r') ++i;
      } else if (std::isspace(static_cast<unsigned char>(b[i]))) {
        ++i;
      } else {
        return;
      }
    }
  };
  const auto word = [&] {
    skipSpace();
    const size_t from = i;
    while (i < n && !std::isspace(static_cast<unsigned char>(b[i])) && b[i] != '#') ++i;
    return b.substr(from, i - from);
  };
  const auto number = [](const std::string& text, uint64_t& value) {
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && ptr == text.data() + text.size();
  };
  const std::string cutHeader = kCutShort + " (the file ends within its header)";
  uint64_t width = 0, height = 0, depth = 1, maxValue = 1, sampleBytes = 1;
  if (kind == '7') {
    for (std::string key = word(); key != "ENDHDR"; key = word()) {
      if (key.empty()) return cutHeader;
      uint64_t* field = key == "WIDTH"    ? &width
                        : key == "HEIGHT" ? &height
                        : key == "DEPTH"  ? &depth
                        : key == "MAXVAL" ? &maxValue
                                          : nullptr;
      if (!field) {  // TUPLTYPE and the like: the rest of the line
        while (i < n && b[i] != '\n') ++i;
        continue;
      }
      if (!number(word(), *field)) return {};  // the decoder judges a malformed header
    }
  } else {
    if (!number(word(), width) || !number(word(), height)) return i >= n ? cutHeader : std::string();
    if (kind == 'F' || kind == 'f') {
      depth = kind == 'F' ? 3 : 1;
      sampleBytes = 4;
      if (word().empty()) return cutHeader;  // the scale
    } else if (kind != '1' && kind != '4') {
      if (!number(word(), maxValue)) return i >= n ? cutHeader : std::string();
      depth = kind == '3' || kind == '6' ? 3 : 1;
    }
  }
  ++i;  // the one white-space byte that ends the header
  if (i > n) return cutHeader;
  if (kind != '7' && kind != 'F' && kind != 'f') sampleBytes = maxValue > 255 ? 2 : 1;
  // Text pixels take at least a digit each (and PGM, PPM a separator between them).
  const bool text = kind == '1' || kind == '2' || kind == '3';
  // Products saturate: a header that declares more than 2^64 bytes declares more than any file holds.
  const auto times = [](uint64_t a, uint64_t b) {
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
  };
  uint64_t declared = times(times(kind == '4' ? (width + 7) / 8 : width, height), depth);
  if (!text)
    declared = times(declared, sampleBytes);
  else if (kind != '1' && declared > 0)
    declared = times(declared, 2) - 1;
  const uint64_t held = n - i;
  if (declared > held) return kCutShort + " (" + declaredAgainstHeld(declared, held) + ")";
  return {};
}

// What an image file's own structure shows to be wrong with it, for the formats whose end can be
// told without decoding; empty when nothing is, or for other formats.
std::string damageOf(const std::string& b) {
  if (b.size() >= 2 && byteAt(b, 0) == 0xFF && byteAt(b, 1) == 0xD8) return jpegDamage(b);
  if (b.size() >= 8 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return pngDamage(b);
  if (b.size() >= 2 && b.compare(0, 2, "BM") == 0) return bmpDamage(b);
  if (b.size() >= 3 && (b[0] == 'P') && std::strchr("1234567Ff", b[1]) && b[1] != '\0' &&
      std::isspace(static_cast<unsigned char>(b[2])))
    return netpbmDamage(b);
  return {};
}

// The decoders (OpenCV's readers, libpng, libjpeg) write their complaints to standard error
// themselves. While one of these lives, standard error goes to a scratch file instead, whose text
// tells what the decoder found; the mutex keeps other writers' lines from landing there.
class DecoderOutput {
 public:
  DecoderOutput() : lock_(standardErrorMutex()) {
    std::cerr.flush();
    std::fflush(stderr);
    sink_ = ::memfd_create("mirvane-decoder", MFD_CLOEXEC);
    if (sink_ < 0) sink_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    saved_ = sink_ < 0 ? -1 : ::dup(STDERR_FILENO);
    if (saved_ >= 0 && ::dup2(sink_, STDERR_FILENO) < 0) {
      ::close(saved_);
      saved_ = -1;
    }
  }
  DecoderOutput(const DecoderOutput&) = delete;
  DecoderOutput& operator=(const DecoderOutput&) = delete;
  ~DecoderOutput() {
    restore();
    if (sink_ >= 0) ::close(sink_);
  }

  // What the decoder wrote (its first few kilobytes); standard error is the tool's again.
  std::string text() {
    restore();
    std::string written(4096, '\0');
    const ssize_t got = sink_ >= 0 ? ::pread(sink_, written.data(), written.size(), 0) : -1;
    written.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return written;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::cerr.flush();
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  std::lock_guard<std::mutex> lock_;
  int sink_ = -1;
  int saved_ = -1;
};

bool says(const std::string& text, const char* words) { return text.find(words) != std::string::npos; }

}  // namespace

std::mutex& standardErrorMutex() {
  static std::mutex mutex;
  return mutex;
}

cv::Mat readImage(const std::string& path, int flags) {
  const std::string what = "cannot read an image from " + path;
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  std::error_code linkError;
  if (ec && std::filesystem::is_symlink(std::filesystem::symlink_status(path, linkError)))
    throw Refusal(what + ": a symbolic link that leads to no file (" + ec.message() + ")");
  if (!std::filesystem::exists(status)) throw Refusal(what + ": no such file");
  if (std::filesystem::is_directory(status)) throw Refusal(what + ": it is a folder");
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Refusal(what + ": it cannot be opened");
    try {
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      throw Refusal(what + ": it cannot be read to its end");
    }
    if (in.bad()) throw Refusal(what + ": it cannot be read to its end");
  }
  if (const std::string damage = damageOf(bytes); !damage.empty()) throw Refusal(what + ": " + damage);
  cv::Mat image;
  std::string decoderSaid;
  {
    DecoderOutput decoder;
    try {
      // OpenCV's own parallel loops run on TBB: isolated, this thread cannot take up another image's
      // task (and wait for the lock it holds) while it waits for them.
      tbb::this_task_arena::isolate([&] { image = cv::imread(path, flags); });
    } catch (const cv::Exception& e) {
      // OpenCV refuses images beyond its pixel limit by an exception.
      if (e.err.find("CV_IO_MAX_IMAGE_PIXELS") != std::string::npos)
        throw Refusal(what + ": it declares more pixels than OpenCV reads (2^30)");
      throw Refusal(what + ": " + describeError(e));
    }
    decoderSaid = decoder.text();
  }
  // libjpeg fills what it cannot decode and says so; the image would look whole.
  if (says(decoderSaid, "Premature end of JPEG file"))
    throw Refusal(what + ": " + kCutShort + " (the JPEG data ends before its end marker)");
  if (says(decoderSaid, "Corrupt JPEG data")) throw Refusal(what + ": " + kCorrupt + " (its JPEG data is damaged)");
  if (image.empty() && (says(decoderSaid, "Unexpected end of input stream") || says(decoderSaid, "Read Error") ||
                        says(decoderSaid, "RGBE read error") || says(decoderSaid, "input buffer is incomplete")))
    throw Refusal(what + ": " + kCutShort + " (the decoder ran out of data)");
  if (image.empty() && !decoderSaid.empty())
    throw Refusal(what + ": not an image OpenCV reads (its decoder stopped on it)");
  if (image.empty()) throw Refusal(what + ": not an image OpenCV reads");
  return image;
}

namespace {

// The reader takes the file's "coordinateSystemDefinition" only when it has three rows naming
// coded markers of the file that span a plane; otherwise it picks the frame's markers itself, and
// every coordinate and pose would be in a frame the file does not describe (a mirrored one, say).
std::string unusedDefinition(const std::string& path, const Orvo::BoardDetectorLoader& loader) {
  std::vector<double> ids;
  try {
    cv::FileStorage storage(path, cv::FileStorage::READ);
    const cv::FileNode node = storage["coordinateSystemDefinition"];
    if (node.empty() || node.isNone()) return {};
    cv::Mat values;
    node >> values;
    values.reshape(1, static_cast<int>(values.total())).convertTo(values, CV_64F);
    ids.assign(values.begin<double>(), values.end<double>());
  } catch (const cv::Exception&) {
    ids.clear();
  }
  const std::vector<double> chosen{double(loader.originID()), double(loader.xID()), double(loader.yID())};
  if (ids == chosen) return {};
  std::string given;
  for (double id : ids) given += (given.empty() ? "" : ", ") + std::to_string(static_cast<long long>(id));
  return "its \"coordinateSystemDefinition\" (" + given +
         ") cannot be used, so the board frame would be that of markers " + std::to_string(loader.originID()) + ", " +
         std::to_string(loader.xID()) + ", " + std::to_string(loader.yID()) +
         ": expected 3 rows naming the origin, X and Y among the file's coded markers, not on one line";
}

}  // namespace

std::string readBoardFiles(const std::vector<std::string>& paths, BoardFiles& boards) {
  for (size_t i = 0; i < paths.size(); ++i) {
    Tesk_1_1::SmartPtr<const Tesk_1_1::File> file;
    try {
      file = Tesk_1_1::SmartPtr<const Tesk_1_1::File>(new Tesk_1_1::LocalFile(Tesk_1_1::String(paths[i])));
    } catch (const std::exception&) {
      // A path that is no UTF-8 text.
    }
    if (!file) return "cannot read a board definition from " + paths[i] + ": the path is no UTF-8 text";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(paths[i], ec))
      return "cannot read a board definition from " + paths[i] + ": " +
             (std::filesystem::exists(paths[i], ec) ? "it is no regular file" : "no such file");
    if (const std::string problem = checkBoardFile(paths[i]); !problem.empty())
      return "board file " + paths[i] + ": " + problem;
    Orvo::BoardDetectorLoader loader(true);
    int status = -1;
    try {
      status = loader.readFile(file, 10001);
    } catch (const std::exception& e) {
      return "board file " + paths[i] + ": " + describeError(e);
    }
    if (status != 0) return "cannot read a board definition from " + paths[i];
    if (const std::string problem = unusedDefinition(paths[i], loader); !problem.empty())
      return "board file " + paths[i] + ": " + problem;
    const int id = loader.boardID() != -1 ? loader.boardID() : static_cast<int>(i) + 1;
    if (boards.paths.count(id))
      return "board id " + std::to_string(id) + " of " + paths[i] + " is already that of " + boards.paths.at(id);
    boards.paths[id] = paths[i];
    boards.files[id] = file;
    boards.order.push_back(id);
  }
  return {};
}

CameraFile readCameraFile(const std::string& path) {
  CameraFile file;
  std::ifstream in(path, std::ios::binary);
  if (!in) return file;
  try {
    file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return file;  // a folder, say
  }
  file.opened = true;
  const auto first = std::find_if(file.bytes.begin(), file.bytes.end(),
                                  [](char c) { return !std::isspace(static_cast<unsigned char>(c)); });
  file.stored = first != file.bytes.end() && *first == '{';
  return file;
}

CameraPtr cameraOf(const CameraFile& file) {
  if (file.stored) {
    const Tesk_1_1::SmartPtr<Orvo::AttrContainer> root =
        Orvo::fromJsonText(std::string_view(file.bytes.data(), file.bytes.size()));
    return Orvo::CameraSensor::createFromContainer(Tesk_1_1::SmartPtr<const Orvo::SingleCalibrationContainer>(
        Orvo::containerCast<Orvo::SingleCalibrationContainer>(root.get())));
  }
  std::vector<char>::const_iterator it = file.bytes.begin();
  CameraPtr camera = Orvo::CameraSensor::createFromBinary(it, file.bytes.cend());
  // Any 120 bytes read as a bare pinhole record: bytes left over mean the file holds something
  // else (an image, say).
  if (it != file.bytes.cend()) return CameraPtr();
  return camera;
}

CameraPtr loadCameraFile(const std::string& path, std::string* kind) {
  const std::string where = "camera file " + path + ": ";
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw Refusal(where + "it is a folder");
  const CameraFile file = readCameraFile(path);
  if (!file.opened) throw Refusal("cannot open the camera file " + path);
  if (kind) *kind = file.stored ? "stored calibration" : "binary camera record";
  CameraPtr camera;
  try {
    if (file.stored) {
      attachModule();
      const Tesk_1_1::SmartPtr<Orvo::AttrContainer> root =
          Orvo::fromJsonText(std::string_view(file.bytes.data(), file.bytes.size()));
      if (!Orvo::containerCast<Orvo::SingleCalibrationContainer>(root.get()))
        throw Refusal(where + "it holds a " + root->getClassType()->name().stringAnsi() +
                      ", not a stored calibration (SingleCalibrationContainer)");
      if (const std::string problem = checkStoredCamera(*root); !problem.empty()) throw Refusal(where + problem);
      camera = Orvo::CameraSensor::createFromContainer(Tesk_1_1::SmartPtr<const Orvo::SingleCalibrationContainer>(
          Orvo::containerCast<Orvo::SingleCalibrationContainer>(root.get())));
      if (!camera) throw Refusal(where + "its stored calibration holds no camera model this library reads");
    } else {
      camera = cameraOf(file);
      if (!camera) throw Refusal(where + "it holds no stored calibration (JSON) and no binary camera record");
    }
  } catch (const Refusal&) {
    throw;
  } catch (const std::exception& e) {
    throw Refusal(where + describeError(e));
  }
  if (const std::string problem = checkCameraValues(*camera); !problem.empty()) throw Refusal(where + problem);
  return camera;
}

CameraPtr defaultCamera(const cv::Size& size) {
  const double f = size.width, cx = (size.width - 1) / 2.0, cy = (size.height - 1) / 2.0;
  const cv::Matx33d K(f, 0, cx, 0, f, cy, 0, 0, 1);
  return CameraPtr(new Orvo::SingleCameraCalibration(cv::Mat(K), cv::Mat::zeros(5, 1, CV_64F), cv::Mat(), cv::Mat()));
}

}  // namespace mirvane_host
