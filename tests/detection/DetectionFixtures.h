#pragma once
// Small synthetic scenes shared by the detection tests.

#include "sim/SyntheticBoard.h"

namespace detection_test {

// One marker of dot radius `radiusPx` pixels, seen from the front at the image centre.
inline mirvane_sim::Rendered singleMarker(int code, double radiusPx, double codeAngleDeg = 0.0, double blur = 1.0,
                                          double noise = 0.0, int size = 160, double tiltDeg = 0.0,
                                          double tiltAxisDeg = 0.0, uint64_t seed = 1) {
  mirvane_sim::Camera camera;
  camera.width = camera.height = size;
  camera.fx = camera.fy = 1000.0;
  camera.cx = camera.cy = (size - 1) / 2.0 + 0.3;  // off the pixel grid on purpose
  mirvane_sim::Board board;
  mirvane_sim::Marker m;
  m.dotRadius = 1.0;
  m.code = code;
  m.codeAngleDeg = codeAngleDeg;
  board.markers.push_back(m);
  mirvane_sim::RenderOptions options;
  options.blurSigma = blur;
  options.noiseSigma = noise;
  options.seed = seed;
  return mirvane_sim::render(camera, mirvane_sim::lookAtBoard(1000.0 / radiusPx, tiltDeg, tiltAxisDeg), board, options);
}

}  // namespace detection_test
