# OpenCV from Debian's component packages, which ship headers and libraries but no CMake
# package configuration. Sets OpenCV_INCLUDE_DIRS and OpenCV_LIBS (imported targets).
find_package(OpenCV 4 QUIET COMPONENTS core imgproc calib3d features2d imgcodecs)
if(OpenCV_FOUND)
  return()
endif()
find_path(MIRVANE_OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
set(OpenCV_INCLUDE_DIRS ${MIRVANE_OPENCV_INCLUDE_DIR})
set(OpenCV_LIBS "")
foreach(component core imgproc calib3d features2d imgcodecs flann)
  find_library(MIRVANE_OPENCV_${component}_LIBRARY opencv_${component} REQUIRED)
  if(NOT TARGET MirvaneOpenCV::${component})
    add_library(MirvaneOpenCV::${component} SHARED IMPORTED GLOBAL)
    set_target_properties(MirvaneOpenCV::${component} PROPERTIES
      IMPORTED_LOCATION ${MIRVANE_OPENCV_${component}_LIBRARY}
      INTERFACE_INCLUDE_DIRECTORIES ${MIRVANE_OPENCV_INCLUDE_DIR})
  endif()
  list(APPEND OpenCV_LIBS MirvaneOpenCV::${component})
endforeach()
set(OpenCV_FOUND TRUE)
