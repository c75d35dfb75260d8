/*
 * Implements the shared string and its conversions to and from UTF-8. A String is a pointer to a
 * counted StringVal, so a copy just raises the count, and text is duplicated when a mutator calls
 * makeUnique before changing it. After makeUnique the pointer is never null, which is why the
 * append operators can use value_ directly. 8-bit input passes through fromUtf8 and stringAnsi
 * goes back through toUtf8; both throw std::invalid_argument for text they cannot convert.
 */
#include "TeskBase/String.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <ostream>
#include <stdexcept>
#include <vector>

namespace Tesk_1_1 {

// ---- UTF-8 ----------------------------------------------------------------------------

std::wstring fromUtf8(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0;
    size_t extra = 0;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else {
      throw std::invalid_argument("malformed UTF-8: bad lead byte");
    }
    // The lead byte gave the length and the top bits; each continuation byte adds six more. E2 82
    // AC starts with cp = 2, becomes 0x82 and then 0x20AC.
    for (size_t k = 1; k <= extra; ++k) {
      if (i + k >= s.size()) throw std::invalid_argument("malformed UTF-8: truncated sequence");
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) throw std::invalid_argument("malformed UTF-8: bad continuation byte");
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point each length may carry, indexed by the number of continuation bytes.
    // It rejects overlong forms: C0 80 decodes to 0 with one extra byte, and 0 is below 0x80.
    static constexpr uint32_t kMinForLength[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLength[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      throw std::invalid_argument("malformed UTF-8: invalid code point");
    }
    // One wchar_t takes the whole code point, which needs a 32-bit wchar_t; no surrogate pairs are
    // made.
    out.push_back(static_cast<wchar_t>(cp));
    i += extra + 1;
  }
  return out;
}

std::string toUtf8(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  for (wchar_t wc : w) {
    const auto cp = static_cast<uint32_t>(wc);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      throw std::invalid_argument("text holds a character that UTF-8 cannot carry");
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// ---- StringVal ------------------------------------------------------------------------

StringVal* StringVal::construct(const char* text, int start, int length) {
  if (!text) return nullptr;
  std::string_view all(text);
  // A start past the end is clamped, as string_view::substr would throw for it. Offsets count
  // bytes, so a cut inside a multi-byte sequence makes fromUtf8 throw.
  const size_t from = start < 0 ? 0 : std::min<size_t>(static_cast<size_t>(start), all.size());
  const size_t count = length < 0 ? std::string_view::npos : static_cast<size_t>(length);
  return new StringVal(fromUtf8(all.substr(from, count)));
}

StringVal* StringVal::construct(std::wstring_view text) { return new StringVal(text); }

void StringVal::unref(StringVal* value) {
  // fetch_sub returns the count before the decrement, so 1 marks the last holder. The
  // acquire-release order makes the other holders' earlier writes visible before the delete.
  if (value && value->count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete value;
}

// ---- String ---------------------------------------------------------------------------

const String String::NIL;
const String String::EMPTY{std::wstring_view()};

String::String(const wchar_t* text) : value_(text ? StringVal::construct(std::wstring_view(text)) : nullptr) {}
String::String(const char* utf8) : value_(StringVal::construct(utf8, -1, -1)) {}
String::String(std::wstring_view text) : value_(StringVal::construct(text)) {}
String::String(const std::string& utf8) : value_(StringVal::construct(fromUtf8(utf8))) {}

String::String(const String& other) : value_(other.value_) {
  if (value_) value_->ref();
}
String::String(String&& other) noexcept : value_(other.value_) { other.value_ = nullptr; }

String& String::operator=(const String& other) {
  // The new reference is taken before the old one is dropped, so self-assignment cannot delete the
  // value in between.
  if (other.value_) other.value_->ref();
  StringVal::unref(value_);
  value_ = other.value_;
  return *this;
}

String& String::operator=(String&& other) noexcept {
  if (this != &other) {
    StringVal::unref(value_);
    value_ = other.value_;
    other.value_ = nullptr;
  }
  return *this;
}

String::~String() { StringVal::unref(value_); }

const wchar_t* String::c_str() const { return value_ ? value_->text.c_str() : L""; }

std::wstring_view String::view() const { return value_ ? std::wstring_view(value_->text) : std::wstring_view(); }

int String::compare(const wchar_t* text) const {
  // NIL sorts before any text, even the empty one: two nulls give 0, a single null gives -1 on the
  // left and 1 on the right.
  if (!value_ || !text) return (value_ == nullptr) == (text == nullptr) ? 0 : (value_ ? 1 : -1);
  const int c = value_->text.compare(text);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int String::compare(const String& other) const {
  if (!value_ || !other.value_) return (value_ == nullptr) == (other.value_ == nullptr) ? 0 : (value_ ? 1 : -1);
  const int c = value_->text.compare(other.value_->text);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void String::makeUnique() {
  // A sole owner may edit in place, but the value of EMPTY is excluded, since an edit would change
  // the constant itself. NIL falls through and gets a fresh empty text.
  if (value_ && value_->count.load(std::memory_order_acquire) == 1 && value_ != EMPTY.value_) return;
  StringVal* copy = StringVal::construct(view());
  StringVal::unref(value_);
  value_ = copy;
}

static std::wstring vformat(const wchar_t* format, va_list args) {
  if (!format) return {};
  std::vector<wchar_t> buffer(256);
  for (;;) {
    va_list copy;
    // vswprintf uses up its va_list, so every attempt needs a fresh copy. The buffer grows
    // fourfold each time: 256, 1024, 4096 and so on.
    va_copy(copy, args);
    const int n = std::vswprintf(buffer.data(), buffer.size(), format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) < buffer.size()) return std::wstring(buffer.data(), static_cast<size_t>(n));
    // vswprintf reports -1 both for "too small" and for an encoding error; stop growing at 16 MiB.
    if (buffer.size() >= (size_t{1} << 24)) return {};
    buffer.resize(buffer.size() * 4);
  }
}

String& String::printf_apply(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  // The text is complete before the assignment below, so an argument may point into this string's
  // own characters.
  std::wstring text = vformat(format, args);
  va_end(args);
  *this = String(std::wstring_view(text));
  return *this;
}

String String::format(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring text = vformat(format, args);
  va_end(args);
  return String(std::wstring_view(text));
}

String& String::operator<<(const wchar_t* text) {
  makeUnique();
  if (text) value_->text.append(text);
  return *this;
}

String& String::operator<<(const String& text) {
  const std::wstring appended(text.view());  // `text` may be *this
  makeUnique();
  value_->text.append(appended);
  return *this;
}

String& String::operator<<(int value) {
  makeUnique();
  value_->text.append(std::to_wstring(value));
  return *this;
}

String& String::operator<<(uint64_t value) {
  makeUnique();
  value_->text.append(std::to_wstring(value));
  return *this;
}

String& String::operator+=(float value) {
  wchar_t buffer[64];
  if (std::isnan(value)) {
    std::swprintf(buffer, 64, L"nan");
  } else if (std::isinf(value)) {
    std::swprintf(buffer, 64, value < 0 ? L"-inf" : L"inf");
  } else {
    // The shortest %g form that reads back as the same float.
    for (int precision = 6; precision <= 9; ++precision) {
      // 16777216 fails with 6 digits (1.67772e+07) and with 7 (1.677722e+07), and stops at 8. Nine
      // digits are enough for any finite single-precision float.
      std::swprintf(buffer, 64, L"%.*g", precision, static_cast<double>(value));
      if (std::wcstof(buffer, nullptr) == value) break;
    }
  }
  makeUnique();
  value_->text.append(buffer);
  return *this;
}

String& String::operator+=(const String& text) { return *this << text; }

String String::substr(int start, int count) const {
  if (!value_) return String();
  const size_t size = value_->text.size();
  // Both values are clamped in turn: "abcdef" with start 4 and count 10 gives from = 4 and n = 2,
  // hence "ef". NIL has already returned NIL.
  const size_t from = start < 0 ? 0 : std::min<size_t>(static_cast<size_t>(start), size);
  const size_t n = count < 0 ? size - from : std::min<size_t>(static_cast<size_t>(count), size - from);
  return String(std::wstring_view(value_->text).substr(from, n));
}

std::string String::stringAnsi() const { return toUtf8(view()); }

std::ostream& operator<<(std::ostream& os, const String& s) {
  if (s.isNull()) return os << "(NIL)";
  try {
    return os << s.stringAnsi();
  } catch (const std::invalid_argument&) {
    return os << "(unprintable text)";
  }
}

}  // namespace Tesk_1_1
