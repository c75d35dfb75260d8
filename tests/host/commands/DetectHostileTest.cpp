// `mirvane detect` on hostile input, run as a user runs it: each row one broken board file, image,
// camera file or output, with its exit status, the message's key words, and no output left behind
// after a refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "OrvoLib/Persistence.h"
#include "TeskMirvane/camera/CameraSensorDepthDependent.h"
#include "TeskMirvane/camera/SingleCameraCalibration.h"
#include "ToolTestSupport.h"
#include "host/commands/ModuleSession.h"
#include "sim/BoardScene.h"

namespace fs = std::filesystem;

namespace {

// The single quotes keep a path with spaces together as one argument of the command strings built
// below. Nothing inside is escaped, so the path itself must hold no single quote.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Returns bare file names in sorted order. A directory iterator gives no fixed order, so a
// comparison with a literal list needs the sort.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> all;
  for (const auto& e : fs::directory_iterator(dir)) all.push_back(e.path().filename());
  std::sort(all.begin(), all.end());
  return all;
}

// One mixed board seen by the tool's default camera (a pinhole with f = image width), and board
// files that do not describe it.
struct Scene {
  fs::path dir;
  mirvane_sim::Camera camera;
  mirvane_sim::Board board;

  // Writes the inputs once into one scratch folder. good.yml has to come before twice.yml,
  // wraps.yml and one-row.yml, which are edits of its text read back from disk.
  Scene() : dir(tool_test::scratch("detect-hostile")) {
    camera.width = 1280;
    camera.height = 1024;
    camera.fx = camera.fy = 1280;
    camera.cx = 639.5;
    camera.cy = 511.5;
    board = mirvane_sim::mixedBoard(5, 5, 1.0, 10.0, 1);
    mirvane_sim::RenderOptions options;
    options.blurSigma = 1.0;
    options.noiseSigma = 2.0;
    const mirvane_sim::BoardsRendered rendered = mirvane_sim::renderBoards(
        camera, {{board, mirvane_sim::boardAtPixel(camera, {640, 512}, 120, 30, 20), 1}}, options);
    cv::imwrite((dir / "board.png").string(), rendered.image);
    cv::Mat tiled;
    // The 1280 x 1024 view becomes 2560 x 2048, with copies of the same markers 1280 columns and
    // 1024 rows apart, so one marker id can be found at several places.
    cv::repeat(rendered.image, 2, 2, tiled);
    cv::imwrite((dir / "tiled.png").string(), tiled);
    cv::imwrite((dir / "uniform.png").string(), cv::Mat(64, 64, CV_8UC1, cv::Scalar(128)));
    // The board cut short: a JPEG and a PNG in half, a BMP's header, a PGM by its last byte.
    for (const char* ext : {".jpg", ".png", ".bmp", ".pgm"}) {
      const fs::path whole = dir / (std::string("whole") + ext);
      cv::imwrite(whole.string(), rendered.image);
      const std::string bytes = tool_test::readText(whole);
      // ext is a char pointer, so it is compared with a std::string to compare text and not
      // addresses. A BMP's file and info headers take 14 + 40 = 54 bytes, so 40 bytes end inside
      // the second; the PGM keeps its header and lacks one byte of pixels; half a JPEG has lost
      // its end marker.
      const size_t kept = ext == std::string(".bmp")   ? 40
                          : ext == std::string(".pgm") ? bytes.size() - 1
                                                       : bytes.size() / 2;
      std::ofstream(dir / (std::string("cut") + ext), std::ios::binary) << bytes.substr(0, kept);
    }
    // 65535 x 65535 is 4294836225 pixels, above OpenCV's default limit of 2^30 = 1073741824.
    tool_test::writeDeclaredPng(dir / "huge.png", 65535, 65535);
    write("good.yml", board);
    // The same codes at other places: the coded markers' codes turned by one position.
    mirvane_sim::Board shuffled = board;
    std::vector<int> coded;
    for (size_t k = 0; k < shuffled.markers.size(); ++k)
      if (shuffled.markers[k].code > 0) coded.push_back(static_cast<int>(k));
    // The source is board and not shuffled, so the first code is still there when the last marker
    // takes it. Three coded markers with codes a, b, c would get b, c, a: the set of ids is
    // unchanged while the ids sit at other places.
    for (size_t k = 0; k < coded.size(); ++k)
      shuffled.markers[coded[k]].code = board.markers[coded[(k + 1) % coded.size()]].code;
    write("shuffled.yml", shuffled);
    // Text that OpenCV's reader takes without a word: a key twice, an integer that wraps to 32 bits.
    const std::string text = tool_test::readText(dir / "good.yml");
    std::ofstream(dir / "twice.yml") << text << "boardID: 2\n";
    const size_t rows = text.find("rows: ", text.find("additionalMarkerCoordinates"));
    const size_t end = text.find('\n', rows);
    // Skips the six characters of "rows: " and adds 2^32. A count of 10 would become 4294967306,
    // whose low 32 bits are 10 again, so a reader that wraps sees the right table size and has no
    // reason to complain.
    const long long wrapped = std::stoll(text.substr(rows + 6, end - rows - 6)) + (1ll << 32);
    std::ofstream(dir / "wraps.yml") << text.substr(0, rows + 6) << wrapped << text.substr(end);
    // A frame definition of one row: the reader would choose the frame itself.
    std::string oneRow = text;
    // Both searches start at this key, and both replacements are as long as what they replace. The
    // matrix turns from 3 x 1 to 1 x 3 with its three values kept, so the data length still equals
    // rows times cols.
    const size_t definition = oneRow.find("coordinateSystemDefinition");
    oneRow.replace(oneRow.find("rows: 3", definition), 7, "rows: 1");
    oneRow.replace(oneRow.find("cols: 1", definition), 7, "cols: 3");
    // ... and names X first, so that the reader's own choice cannot be the file's by chance.
    const size_t open = oneRow.find('[', definition), comma = oneRow.find(',', open);
    // The first value and its comma move to the end: "[ a, b, c ]" loses " a," and gains ", a "
    // before the bracket, giving "[ b, c , a ]". The count of three stays.
    const std::string first = oneRow.substr(open + 1, comma - open - 1);
    oneRow.erase(open + 1, comma - open);
    oneRow.insert(oneRow.find(']', open), "," + first + " ");
    std::ofstream(dir / "one-row.yml") << oneRow;
    for (const double scale : {1e-30, 1e30}) {
      mirvane_sim::Board scaled = board;
      for (auto& m : scaled.markers) m.centre *= scale, m.dotRadius *= scale;
      write(scale < 1 ? "tiny.yml" : "huge.yml", scaled);
    }
  }

  // Runs while the Scene is being built, so a failed write is reported in whichever test asks for
  // the scene first. The board id is 1 in these files, which makes the 2 appended to twice.yml a
  // conflicting value.
  void write(const std::string& name, const mirvane_sim::Board& b) const {
    mirvane_sim::BoardFileOptions options;
    options.boardId = 1;
    bool ok = false;
    mirvane_sim::writeBoardFile((dir / name).string(), b, options, &ok);
    EXPECT_TRUE(ok) << name;
  }
};

const Scene& scene() {
  // A function-local static is built at the first call and kept until the program ends. The tests
  // share it as const, so one test does not change another's input.
  static const Scene s;
  return s;
}

// Boards that are not this board, or not once in the image: the markers stay, no pose is written.
TEST(DetectHostile, BoardsThatDoNotFitGetNoPose) {
  const Scene& s = scene();
  const fs::path out = tool_test::scratch("detect-hostile-poses");
  // A row that leaves out limit takes the default of 10 pixels. The tiled row needs its own limit
  // of 2: a misfit of 5.7 pixels would pass under 10.
  const struct {
    const char* board;
    const char* image;
    bool posed;
    const char* limit = "10";
  } cases[] = {
      {"good.yml", "board.png", true},       // the control
      {"shuffled.yml", "board.png", false},  // another board that shares the coded ids
      {"tiny.yml", "board.png", false},      // coordinates scaled by 1e-30
      {"huge.yml", "board.png", false},      // and by 1e30
      // The board four times: markers of different copies, a few pixels off (5.7 px here).
      {"good.yml", "tiled.png", false, "2"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.board) + " on " + c.image;
    const tool_test::ToolRun run =
        tool_test::runToolIn("detect --board " + quoted(s.dir / c.board) + " --image " + quoted(s.dir / c.image) +
                                 " --max-board-rms " + c.limit + " --json " + quoted(out / "boards.json"),
                             out);
    // The runs write the same boards.json, so the status is checked before the file is read; after
    // a failed run it could still hold the previous result. Status 0 is expected for the unposed
    // rows too: a board that does not fit is a result and not an error.
    ASSERT_EQ(run.code, 0) << what << "\n" << run.err;
    const nlohmann::json board = nlohmann::json::parse(tool_test::readText(out / "boards.json")).at("boards").at(0);
    if (c.posed) {
      EXPECT_FALSE(board.at("rvec").is_null()) << what;
      // The fit must be much closer than the limit of 10 given to the run, so a poor pose that
      // slips under the limit still fails here.
      EXPECT_LT(board.at("rms").get<double>(), 1.0) << what;
      EXPECT_FALSE(board.contains("rejected")) << what;
      continue;
    }
    EXPECT_TRUE(board.at("rvec").is_null()) << what;
    EXPECT_TRUE(board.at("tvec").is_null()) << what;
    // A misfit may end in two ways. With no markers kept, the message says the board was not
    // found; with markers kept, the pose was dropped for its error, and both the JSON and the
    // error output must name the limit.
    if (board.at("markers").empty()) {
      EXPECT_NE(run.err.find("not found"), std::string::npos) << what << "\n" << run.err;
    } else {
      const std::string limit = std::string("--max-board-rms ") + c.limit + " px";
      // value() supplies an empty text when the key is missing, so this becomes a failed
      // expectation and not an exception.
      EXPECT_NE(board.value("rejected", "").find("exceeds " + limit), std::string::npos) << what;
      EXPECT_NE(run.err.find("rejected: above " + limit), std::string::npos) << what << "\n" << run.err;
      EXPECT_TRUE(board.at("markers").at(0).at("corrected").is_null()) << what;
    }
  }
}

// Refused runs: exit status and message, and the output folder holds nothing new.
TEST(DetectHostile, RefusalsLeaveNothingBehind) {
  const Scene& s = scene();
  const fs::path out = tool_test::scratch("detect-hostile-refused");
  const std::string board = " --board " + quoted(s.dir / "good.yml");
  const std::string outputs = " --json " + quoted(out / "o.json") + " --draw " + quoted(out / "o.png");
  // Status 2 is expected for the unusable --draw name, status 1 for the other rows. The /dev/full
  // rows fail late: on Linux that device opens but refuses data with a no-space error, so the run
  // must leave no o.png even though that path is usable.
  const struct {
    std::string args;
    int code;
    std::string says;
  } cases[] = {
      {"--image " + quoted(s.dir / "uniform.png") + " --json /dev/full --draw " + quoted(out / "o.png"), 1,
       "cannot write /dev/full"},
      {board + " --image " + quoted(s.dir / "board.png") + " --json /dev/full --draw " + quoted(out / "o.png"), 1,
       "cannot write /dev/full"},
      {"--image " + quoted(s.dir / "board.png") + " --json " + quoted(out / "o.json") + " --draw " +
           quoted(out / "o.xyz"),
       2, "--draw needs a file name whose extension names an image format"},
      {"--image " + quoted(s.dir / "missing.png") + outputs, 1, "missing.png: no such file"},
      {"--image " + quoted(s.dir) + outputs, 1, "it is a folder"},
      {"--image " + quoted(s.dir / "huge.png") + outputs, 1, "it declares more pixels than OpenCV reads"},
      {"--image " + quoted(s.dir / "good.yml") + outputs, 1, "good.yml: not an image OpenCV reads"},
      {board + " --image " + quoted(s.dir / "cut.jpg") + outputs, 1,
       "cut.jpg: the image is cut short (the JPEG data ends before its end marker)"},
      {"--image " + quoted(s.dir / "cut.jpg") + outputs, 1, "cut.jpg: the image is cut short"},
      {board + " --image " + quoted(s.dir / "cut.png") + outputs, 1, "cut.png: the image is cut short"},
      {board + " --image " + quoted(s.dir / "cut.bmp") + outputs, 1,
       "cut.bmp: the image is cut short (the BMP header ends beyond the file)"},
      {"--image " + quoted(s.dir / "cut.pgm") + outputs, 1, "cut.pgm: the image is cut short"},
      // --help as --json's value: a run that writes "--help" (here refused for its image).
      {board + " --image " + quoted(s.dir / "cut.jpg") + " --json --help", 1, "cut.jpg: the image is cut short"},
      {"--board " + quoted(s.dir / "none.yml") + " --image " + quoted(s.dir / "board.png") + outputs, 1,
       "none.yml: no such file"},
      {"--board " + quoted(s.dir / "board.png") + " --image " + quoted(s.dir / "board.png") + outputs, 1, "board.png"},
      {"--board " + quoted(s.dir / "twice.yml") + " --image " + quoted(s.dir / "board.png") + outputs, 1,
       "twice.yml: the key \"boardID\" appears twice"},
      {"--board " + quoted(s.dir / "wraps.yml") + " --image " + quoted(s.dir / "board.png") + outputs, 1,
       "is outside the 32-bit range"},
      {"--board " + quoted(s.dir / "one-row.yml") + " --image " + quoted(s.dir / "board.png") + outputs, 1,
       "one-row.yml: its \"coordinateSystemDefinition\" ("},
      {board + " --image " + quoted(s.dir / "board.png") + " --camera " + quoted(s.dir / "board.png") + outputs, 1,
       "camera file " + (s.dir / "board.png").string() + ": it holds no stored calibration"},
      {board + " --image " + quoted(s.dir / "board.png") + " --camera " + quoted(s.dir) + outputs, 1, "it is a folder"},
  };
  for (const auto& c : cases) {
    const tool_test::ToolRun run = tool_test::runToolIn("detect " + c.args, out);
    EXPECT_EQ(run.code, c.code) << c.args << "\n" << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.args << "\n" << run.err;
    for (const char* text : tool_test::kLibraryTexts) EXPECT_EQ(run.err.find(text), std::string::npos) << run.err;
    // Compares the whole listing, so a half-written or temporary file fails as well as a finished
    // one. out.txt and err.txt hold the run's captured output.
    EXPECT_EQ(entries(out), (std::vector<fs::path>{"err.txt", "out.txt"})) << c.args;
  }
}

// -h and --help right after an option are its value: the results go to a file of that name.
TEST(DetectHostile, HelpWordsAsValuesAreValues) {
  const Scene& s = scene();
  const fs::path out = tool_test::scratch("detect-hostile-help-values");
  for (const char* name : {"--help", "-h"}) {
    const tool_test::ToolRun run = tool_test::runToolIn(
        "detect --board " + quoted(s.dir / "good.yml") + " --image " + quoted(s.dir / "board.png") + " --json " + name,
        out, out);
    ASSERT_EQ(run.code, 0) << name << "\n" << run.err;
    // Usage text would show that the word was taken as a request for help.
    EXPECT_EQ(run.out.find("usage:"), std::string::npos) << name << "\n" << run.out;
    EXPECT_FALSE(nlohmann::json::parse(tool_test::readText(out / name)).at("boards").at(0).at("rvec").is_null())
        << name;
  }
}

}  // namespace

namespace {

using Json = nlohmann::json;

// The stored form of a camera as JSON.
Json storedCamera(const Orvo::CameraSensor& camera) { return Json::parse(Orvo::toJsonText(*camera.getContainer())); }

// The "data" values of the matrix child `name` of the calibration child.
Json& matrixData(Json& stored, const std::string& name) {
  // The calibration child is found by its prefix, since its number differs between models; rfind
  // with start 0 matches at the beginning alone. The result is a reference into stored, so
  // assigning to it edits the document, and it is valid while that document lives.
  for (auto& child : stored.at("children"))
    if (child.at("name").get<std::string>().rfind("calib_", 0) == 0)
      for (auto& m : child.at("node").at("children"))
        if (m.at("name") == name)
          for (auto& a : m.at("node").at("attributes"))
            if (a.at("name") == "data") return a.at("value");
  // A wrong name stops the test here; otherwise an unedited, valid camera would be tested.
  throw std::runtime_error("no matrix " + name);
}

// Camera files that hold no usable camera: refused by name, before anything is detected or written.
TEST(DetectHostile, CameraFilesWithoutAUsableCameraAreRefused) {
  mirvane_host::attachModule();
  const Scene& s = scene();
  const fs::path dir = tool_test::scratch("detect-hostile-cameras");
  const fs::path out = tool_test::scratch("detect-hostile-cameras-out");
  const cv::Matx33d K(1280, 0, 639.5, 0, 1280, 511.5, 0, 0, 1);
  // Rotation and translation are left empty, yet the translation case relies on the stored form
  // having a "t" matrix with a data attribute to replace.
  const Orvo::SingleCameraCalibration pinhole(cv::Mat(K), cv::Mat::zeros(5, 1, CV_64F), cv::Mat(), cv::Mat());
  const Orvo::CameraSensorDepthDependent depth(K, cv::Mat::zeros(5, 1, CV_64F), cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0));
  const struct {
    const char* name;
    std::function<Json()> file;
    std::string says;
  } cases[] = {
      {"fx NaN",
       [&] {
         Json j = storedCamera(pinhole);
         // JSON has no number for NaN or infinity, so the stored form spells them as strings.
         // Cells are in row order: index 0 is fx, 1 is cell (0, 1), and 4 = 1 * 3 + 1 is fy.
         matrixData(j, "cameraMatrix")[0] = "NaN";
         return j;
       },
       "\"cameraMatrix\" cell (0, 0) is NaN, expected a finite number"},
      {"fx Infinity",
       [&] {
         Json j = storedCamera(pinhole);
         matrixData(j, "cameraMatrix")[0] = "Infinity";
         return j;
       },
       "\"cameraMatrix\" cell (0, 0) is Infinity, expected a finite number"},
      {"-Infinity in a cell the model does not use",
       [&] {
         Json j = storedCamera(pinhole);
         matrixData(j, "cameraMatrix")[1] = "-Infinity";
         return j;
       },
       "\"cameraMatrix\" cell (0, 1) is -Infinity, expected a finite number"},
      {"fx = fy = 0",
       [&] {
         Json j = storedCamera(pinhole);
         matrixData(j, "cameraMatrix")[0] = 0.0;
         matrixData(j, "cameraMatrix")[4] = 0.0;
         return j;
       },
       "focal length fx is 0, expected above 0"},
      {"a translation of 4 values",
       [&] {
         Json j = storedCamera(pinhole);
         matrixData(j, "t") = Json::array({0.0, 0.0, 0.0, 1.0});
         return j;
       },
       "\"t\""},
      {"a depth camera stored as version 0",
       [&] {
         Json j = storedCamera(depth);
         // The version is an attribute of the root. The child keeps the name calib_02, so the two
         // disagree.
         for (auto& a : j.at("attributes"))
           if (a.at("name") == "majorVersion") a.at("value") = 0;
         return j;
       },
       "\"majorVersion\" 0 names the child \"calib_00\", found \"calib_02\""},
  };
  for (const auto& c : cases) {
    const fs::path file = dir / "camera.json";
    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // tool opens it.
    std::ofstream(file) << c.file().dump(1);
    const tool_test::ToolRun run = tool_test::runToolIn("detect --board " + quoted(s.dir / "good.yml") + " --image " +
                                                            quoted(s.dir / "board.png") + " --camera " + quoted(file) +
                                                            " --json " + quoted(out / "o.json"),
                                                        out);
    EXPECT_EQ(run.code, 1) << c.name << "\n" << run.err;
    EXPECT_NE(run.err.find("mirvane detect: camera file " + file.string() + ": "), std::string::npos) << c.name << "\n"
                                                                                                      << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << "\n" << run.err;
    // "OpenCV(" begins the text of an OpenCV exception, so its absence keeps raw library errors
    // out of the message.
    EXPECT_EQ(run.err.find("OpenCV("), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(out / "o.json")) << c.name;
  }
  // A binary record whose focal length is not finite.
  std::vector<char> record;
  pinhole.toBinary(record);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The record ends in 15 doubles with fx first, so fx starts 15 * 8 = 120 bytes before the end.
  // memcpy is used because a char buffer gives no alignment for a double.
  std::memcpy(record.data() + record.size() - 15 * sizeof(double), &nan, sizeof(double));
  std::ofstream(dir / "camera.bin", std::ios::binary).write(record.data(), static_cast<std::streamsize>(record.size()));
  const tool_test::ToolRun binary =
      tool_test::runToolIn("detect --board " + quoted(s.dir / "good.yml") + " --image " + quoted(s.dir / "board.png") +
                               " --camera " + quoted(dir / "camera.bin"),
                           out);
  EXPECT_EQ(binary.code, 1) << binary.err;
  EXPECT_NE(binary.err.find("camera.bin: "), std::string::npos) << binary.err;
  EXPECT_NE(binary.err.find("NaN"), std::string::npos) << binary.err;
}

}  // namespace
