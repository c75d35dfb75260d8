#pragma once
// A file known to the host: its full path and its name.

#include "TeskBase/BaseNode.h"
#include "TeskBase/String.h"

namespace Tesk_1_1 {

class File : public BaseNode {
 public:
  virtual String getFullPath() const = 0;
  virtual String getFileName() const = 0;
};

// A file of the local file system, named by its path.
class LocalFile : public File {
 public:
  explicit LocalFile(const String& path) : path_(path) {}
  String getFullPath() const override { return path_; }
  // The last path component.
  String getFileName() const override;

 private:
  String path_;
};

}  // namespace Tesk_1_1
