#pragma once
// The demo's round trips of a camera through its stored forms: as a stored calibration in a JSON
// file, and as a binary camera record in a file, each read back through the camera factories.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "OrvoLib/Persistence.h"
#include "TeskMirvane/camera/CameraSensor.h"
#include "TeskMirvane/persistence/SingleCalibrationContainer.h"

namespace mirvane_host {

// Null when the file does not read back as a camera.
inline Tesk_1_1::SmartPtr<const Orvo::CameraSensor> throughJson(const Orvo::CameraSensor& camera,
                                                                const std::filesystem::path& file) {
  Orvo::saveJsonFile(file, *camera.getContainer());
  const Tesk_1_1::SmartPtr<Orvo::AttrContainer> back = Orvo::loadJsonFile(file);
  Tesk_1_1::SmartPtr<const Orvo::SingleCalibrationContainer> stored(
      Orvo::containerCast<Orvo::SingleCalibrationContainer>(back.get()));
  return Orvo::CameraSensor::createFromContainer(stored);
}

// bytesWritten receives the record's length.
inline Tesk_1_1::SmartPtr<const Orvo::CameraSensor> throughBinary(const Orvo::CameraSensor& camera,
                                                                  const std::filesystem::path& file,
                                                                  size_t& bytesWritten) {
  std::vector<char> record;
  camera.toBinary(record);
  bytesWritten = record.size();
  {
    std::ofstream os(file, std::ios::binary);
    os.write(record.data(), static_cast<std::streamsize>(record.size()));
  }
  std::ifstream is(file, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
  std::vector<char>::const_iterator it = bytes.begin();
  return Orvo::CameraSensor::createFromBinary(it, bytes.cend());
}

}  // namespace mirvane_host
