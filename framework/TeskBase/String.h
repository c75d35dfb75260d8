#pragma once
// Shared wide string of the framework: one pointer to a counted StringVal.
// A null pointer is NIL; EMPTY is a shared empty text. Every mutator copies first
// when the text is shared (EMPTY included), so copies never see each other's changes.

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace Tesk_1_1 {

class StringVal {
 public:
  std::atomic<int32_t> count;  // first field: reference count
  std::wstring text;

  // 8-bit (UTF-8) text; start and length in bytes, -1 meaning "from the beginning" / "to the end".
  // Null text gives null (NIL).
  static StringVal* construct(const char* text, int start, int length);
  static StringVal* construct(std::wstring_view text);
  void ref() { count.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference and deletes the value with the last one.
  static void unref(StringVal* value);
  int length() const { return static_cast<int>(text.size()); }

 private:
  explicit StringVal(std::wstring_view t) : count(1), text(t) {}
};

class String {
 public:
  static const String NIL;
  static const String EMPTY;

  String() = default;           // NIL
  String(const wchar_t* text);  // NOLINT: null gives NIL
  String(const char* utf8);     // NOLINT: null gives NIL
  explicit String(std::wstring_view text);
  explicit String(const std::string& utf8);
  String(const String& other);
  String(String&& other) noexcept;
  String& operator=(const String& other);
  String& operator=(String&& other) noexcept;
  ~String();

  bool isNull() const { return value_ == nullptr; }
  bool isEmpty() const { return value_ == nullptr || value_->text.empty(); }
  int length() const { return value_ ? value_->length() : 0; }
  // Wide text; NIL reads as the empty text.
  const wchar_t* c_str() const;
  std::wstring_view view() const;
  std::wstring wstring() const { return std::wstring(view()); }
  StringVal* value() const { return value_; }

  // 0 when equal; NIL equals only a null text.
  int compare(const wchar_t* text) const;
  int compare(const String& other) const;

  // printf-style wide formatting; replaces the content.
  String& printf_apply(const wchar_t* format, ...);
  static String format(const wchar_t* format, ...);

  String& operator<<(const wchar_t* text);
  String& operator<<(const String& text);
  String& operator<<(int value);
  String& operator<<(uint64_t value);
  // Appends the shortest decimal text that reads back as the same float.
  String& operator+=(float value);
  String& operator+=(const String& text);

  // Characters [start, start + count); clamped to the text, never reads outside it.
  // A negative count means "to the end".
  String substr(int start, int count) const;
  // UTF-8 copy (for file names and messages).
  std::string stringAnsi() const;

  friend bool operator==(const String& a, const String& b) { return a.compare(b) == 0; }
  friend bool operator!=(const String& a, const String& b) { return a.compare(b) != 0; }
  friend bool operator<(const String& a, const String& b) { return a.compare(b) < 0; }

 private:
  void makeUnique();  // copy-on-write
  StringVal* value_ = nullptr;
};

std::ostream& operator<<(std::ostream& os, const String& s);

// UTF-8 <-> wide conversions used by the framework. fromUtf8 throws std::invalid_argument on
// malformed input; toUtf8 throws on a code point that UTF-8 cannot carry.
std::wstring fromUtf8(std::string_view utf8);
std::string toUtf8(std::wstring_view wide);

}  // namespace Tesk_1_1

template <>
struct std::hash<Tesk_1_1::String> {
  size_t operator()(const Tesk_1_1::String& s) const noexcept { return std::hash<std::wstring_view>()(s.view()); }
};
