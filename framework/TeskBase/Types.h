/*
 * Provides small fixed-size vectors, a matrix and a colour whose elements start at zero. Equality
 * is exact and element by element, so a floating-point value holding NaN is not equal even to
 * itself.
 */
#pragma once
// Small value types of the framework, stored in container attributes.

#include <array>
#include <cstdint>

namespace Tesk_1_1 {

template <class T>
struct Vec3d {
  T x{}, y{}, z{};
  Vec3d() = default;
  Vec3d(T x_, T y_, T z_) : x(x_), y(y_), z(z_) {}
  // Index 0 is x and 1 is y; any other index, negative ones included, gives z, so callers keep i
  // within 0 to 2.
  T& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
  const T& operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
  friend bool operator==(const Vec3d&, const Vec3d&) = default;
};

template <class T>
struct SVec2d {
  T x{}, y{};
  SVec2d() = default;
  SVec2d(T x_, T y_) : x(x_), y(y_) {}
  T& operator[](int i) { return i == 0 ? x : y; }
  const T& operator[](int i) const { return i == 0 ? x : y; }
  friend bool operator==(const SVec2d&, const SVec2d&) = default;
};

template <class T>
struct SVec3d {
  T x{}, y{}, z{};
  SVec3d() = default;
  SVec3d(T x_, T y_, T z_) : x(x_), y(y_), z(z_) {}
  friend bool operator==(const SVec3d&, const SVec3d&) = default;
};

// 4x4 matrix, column-major: element (r, c) at index 4c + r; translation in elements 12 to 14.
// Default-constructed it is all zero.
template <class T>
struct Mat4d {
  std::array<T, 16> m{};
  Mat4d() = default;
  static Mat4d identity() {
    Mat4d r;
    r.m[0] = r.m[5] = r.m[10] = r.m[15] = T(1);
    return r;
  }
  // Element (0, 3), the x translation, is m[4 * 3 + 0] = m[12]. Both r and c must lie in 0 to 3.
  T& operator()(int r, int c) { return m[4 * c + r]; }
  const T& operator()(int r, int c) const { return m[4 * c + r]; }
  T* data() { return m.data(); }
  const T* data() const { return m.data(); }
  friend bool operator==(const Mat4d&, const Mat4d&) = default;
};

template <class T>
struct Color4d {
  T r{}, g{}, b{}, a{};
  Color4d() = default;
  Color4d(T r_, T g_, T b_, T a_) : r(r_), g(g_), b(b_), a(a_) {}
  friend bool operator==(const Color4d&, const Color4d&) = default;
};

}  // namespace Tesk_1_1
