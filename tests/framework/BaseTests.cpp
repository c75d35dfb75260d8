/*
 * Exercises the base layer: copy-on-write strings, intrusive reference counts, the class registry
 * and its modules, token tables, exception details and plane fitting. Registry state is shared by
 * the whole process, so the registry tests call Class() on the record they look up before they
 * rely on it. The test that installs a debug sink removes it before its captured vector goes out
 * of scope. The threaded tests read their final counts after joining.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "OrvoBase/KeyTable.h"
#include "OrvoLib/AttrContainer.h"
#include "OrvoLib/Exceptions.h"
#include "OrvoLib/PlaneFit.h"
#include "TeskBase/DebugOutput.h"
#include "TeskBase/TeskBase.h"
#include "TestContainers.h"

using Tesk_1_1::String;

TEST(String, NilEmptyAndCompare) {
  EXPECT_TRUE(String::NIL.isNull());
  EXPECT_FALSE(String::EMPTY.isNull());
  EXPECT_NE(String::NIL, String::EMPTY);
  EXPECT_EQ(String(static_cast<const char*>(nullptr)), String::NIL);
  EXPECT_EQ(String(L"abc").compare(L"abc"), 0);
  EXPECT_NE(String(L"abc").compare(L"abd"), 0);
  EXPECT_EQ(String("caf\xc3\xa9").compare(L"caf\u00e9"), 0);
  EXPECT_EQ(String(L"caf\u00e9").stringAnsi(), "caf\xc3\xa9");
  // Offset 2 and length 3 pick "cde" out of "abcdef". No smart owner is involved, so the reference
  // from construct has to be given back with unref.
  Tesk_1_1::StringVal* part = Tesk_1_1::StringVal::construct("abcdef", 2, 3);
  EXPECT_EQ(part->text, L"cde");
  Tesk_1_1::StringVal::unref(part);
}

TEST(String, MutatorsCopyOnWriteIncludingEmpty) {
  String a(L"base");
  String b = a;
  b << L"+tail";
  EXPECT_EQ(a, String(L"base"));
  EXPECT_EQ(b, String(L"base+tail"));

  String e = String::EMPTY;
  e << 42;
  EXPECT_EQ(e, String(L"42"));
  EXPECT_TRUE(String::EMPTY.isEmpty()) << "appending to a copy of EMPTY changed EMPTY";

  String n;
  // The largest 64-bit value shows that the unsigned overload is used: taken as signed, the same
  // bits would print as -1.
  n << static_cast<uint64_t>(18446744073709551615ull);
  EXPECT_EQ(n, String(L"18446744073709551615"));

  String self(L"ab");
  // Source and target are the same string, so the text being appended must stay readable while the
  // target grows or is replaced.
  self << self;
  EXPECT_EQ(self, String(L"abab"));
}

TEST(String, FloatAppendRoundTrips) {
  // Compared exactly, so the text must carry enough digits to identify the float; nine significant
  // digits are enough for 32-bit floats. 16777217 is 2^24 + 1, which the literal itself already
  // rounds to 16777216.
  for (float f : {0.1f, 1.0f / 3.0f, -2.5e-38f, 3.4028235e38f, 16777217.0f, -0.0f}) {
    String s;
    s += f;
    EXPECT_EQ(std::stof(s.stringAnsi()), f) << s.stringAnsi();
  }
}

TEST(String, PrintfAndSubstrStayInside) {
  String s;
  s.printf_apply(L"%ls=%d (%.2f)", L"x", -7, 1.5);
  EXPECT_EQ(s, String(L"x=-7 (1.50)"));
  const String t(L"hello");
  // Arguments are start and count. A count past the end is cut, a negative start is moved to 0
  // with the count kept (-5, 2 gives "he"), and a count of -1 means the rest of the text. A start
  // beyond the end yields EMPTY, while NIL stays NIL.
  EXPECT_EQ(t.substr(1, 3), String(L"ell"));
  EXPECT_EQ(t.substr(3, 100), String(L"lo"));
  EXPECT_EQ(t.substr(-5, 2), String(L"he"));
  EXPECT_EQ(t.substr(10, 2), String::EMPTY);
  EXPECT_EQ(t.substr(2, -1), String(L"llo"));
  EXPECT_TRUE(String::NIL.substr(0, 3).isNull());
}

TEST(String, MalformedUtf8IsRejected) {
  // In order: a lead byte without its continuation, a byte that cannot occur in UTF-8, a
  // three-byte sequence cut after two, an encoded surrogate (U+D800), and an overlong two-byte
  // form of "/".
  for (const char* bad : {"\xc3", "\xff", "\xe2\x82", "\xed\xa0\x80", "\xc0\xaf"}) {
    EXPECT_THROW(String{std::string(bad)}, std::invalid_argument) << bad;
  }
}

TEST(String, SharedCopiesFromManyThreads) {
  const String shared(L"shared text");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 2000; ++i) {
        String mine = shared;
        mine << t;
        // Thread numbers run from 0 to 7, so the appended text is one character long.
        ASSERT_EQ(mine.length(), shared.length() + 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared, String(L"shared text"));
  // All thread copies are gone after the joins, so the count must be back to the single reference
  // held here. A lost update in the counting would leave another number.
  EXPECT_EQ(shared.value()->count.load(), 1);
}

namespace {
// Reports its destruction to a counter outside the object, which can still be read once the object
// is gone. A copy takes over the pointer and so reports to the same counter.
struct Counted : Tesk_1_1::BaseNode {
  explicit Counted(std::atomic<int>* deaths) : deaths_(deaths) {}
  ~Counted() override { deaths_->fetch_add(1); }
  std::atomic<int>* deaths_;
};
struct MoreCounted : Counted {
  using Counted::Counted;
};
}  // namespace

TEST(SmartPtr, CountsReleasesAndConverts) {
  std::atomic<int> deaths{0};
  auto* raw = new MoreCounted(&deaths);
  // A new node starts at zero; the first SmartPtr raises it to one and the converted base pointer
  // to two.
  EXPECT_EQ(raw->refCount(), 0);
  {
    Tesk_1_1::SmartPtr<MoreCounted> derived(raw);
    Tesk_1_1::SmartPtr<const Counted> base = derived;  // derived to const base
    EXPECT_EQ(raw->refCount(), 2);
    {
      // Had the copy taken over the source's count, it would claim two owners it does not have. As
      // a stack object it dies at the closing brace and accounts for the first death.
      MoreCounted copy(*raw);
      EXPECT_EQ(copy.refCount(), 0) << "a copy starts with its own count";
    }
    Tesk_1_1::SmartPtr<Counted> empty;
    // Self-assignment while holding null must neither dereference the pointer nor release
    // anything.
    empty = empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(deaths.load(), 1);  // the stack copy has gone
  }
  // One death from the stack copy and one from the heap object, deleted when its last pointer left
  // the block.
  EXPECT_EQ(deaths.load(), 2);
}

TEST(SmartPtr, ReleaseFromManyThreadsDeletesOnce) {
  std::atomic<int> deaths{0};
  for (int round = 0; round < 50; ++round) {
    Tesk_1_1::SmartPtr<Counted> p(new Counted(&deaths));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // Each thread gets its own reference at creation, before p is reset, so the object outlives
      // the launch loop. Whichever thread lets go last deletes it. Over 50 rounds a double delete
      // would push the total above 50 and a leak would keep it below.
      threads.emplace_back([copy = p]() mutable {
        for (int i = 0; i < 200; ++i) {
          Tesk_1_1::SmartPtr<Counted> again = copy;
          again.reset();
        }
        copy.reset();
      });
    }
    p.reset();
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(deaths.load(), 50);
}

TEST(ClassRegistry, FindCreateAndDerivation) {
  auto& registry = Tesk_1_1::ClassRegistry::instance();
  const auto* allTypes = framework_test::AllTypes::Class();
  EXPECT_EQ(registry.find(L"FrameworkTestAllTypes"), allTypes);
  EXPECT_EQ(registry.find(L"NoSuchClass"), nullptr);
  EXPECT_EQ(registry.find(String()), nullptr);
  EXPECT_TRUE(allTypes->isDerivedFrom(allTypes));
  EXPECT_TRUE(allTypes->isDerivedFrom(Orvo::AttrContainer::Class()));
  EXPECT_TRUE(allTypes->isDerivedFrom(Tesk_1_1::BaseNode::Class()));
  EXPECT_FALSE(allTypes->isDerivedFrom(Orvo::ArrayContainer::Class()));
  EXPECT_FALSE(allTypes->isDerivedFrom(nullptr));
  EXPECT_FALSE(Tesk_1_1::BaseNode::Class()->isDerivedFrom(allTypes));

  auto created = registry.create(L"ArrayContainer");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->getClassType(), Orvo::ArrayContainer::Class());
  // The record is registered, but it does not override create(), so the result is empty just as
  // for an unknown name.
  EXPECT_FALSE(registry.create(L"FrameworkTestUncreatable")) << framework_test::Uncreatable::Class()->nameText();
  EXPECT_FALSE(registry.create(L"NoSuchClass"));

  const auto records = registry.records();
  const auto pos = [&](const Tesk_1_1::OrvoClass* r) {
    return std::find(records.begin(), records.end(), r) - records.begin();
  };
  // Base records come before derived ones in the list, so a walk from the front meets a parent
  // before its children.
  EXPECT_LT(pos(Tesk_1_1::BaseNode::Class()), pos(Orvo::AttrContainer::Class()));
  EXPECT_LT(pos(Orvo::AttrContainer::Class()), pos(allTypes));
  EXPECT_EQ(&allTypes->module(), &framework_test::testModule());
}

TEST(ClassRegistry, SecondRecordOfSameNameIsRefusedAndItsModuleWillNotInitialise) {
  // Makes sure the genuine record holds the name first; otherwise the record built below would be
  // accepted.
  framework_test::AllTypes::Class();
  Tesk_1_1::Module clashing(L"Clashing");
  std::vector<std::wstring> lines;
  Tesk_1_1::setDebugSink([&lines](const std::wstring& l) { lines.push_back(l); });
  {
    // The inner block ends this record's life before the lookup further down, which then shows
    // what its destructor leaves in the registry.
    const Tesk_1_1::OrvoClass second(L"FrameworkTestAllTypes", nullptr, clashing, {});
    EXPECT_FALSE(second.isRegistered());
    EXPECT_EQ(Tesk_1_1::ClassRegistry::instance().find(L"FrameworkTestAllTypes"), framework_test::AllTypes::Class());
    int handle = 0;
    // The handle is valid, so the refused class is what makes initialisation fail here, not a null
    // handle.
    EXPECT_FALSE(clashing.internalInit(&handle)) << "a module whose class was refused must not initialise";
  }
  Tesk_1_1::setDebugSink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(L"FrameworkTestAllTypes"), std::wstring::npos);
  // Leaving does not remove the record that kept the name.
  EXPECT_EQ(Tesk_1_1::ClassRegistry::instance().find(L"FrameworkTestAllTypes"), framework_test::AllTypes::Class());
  {
    // A registered record takes itself out again on destruction; otherwise the registry would keep
    // a pointer to a dead stack object.
    Tesk_1_1::OrvoClass temporary(L"FrameworkTestTemporary", nullptr, framework_test::testModule(), {});
    EXPECT_TRUE(temporary.isRegistered());
    EXPECT_EQ(Tesk_1_1::ClassRegistry::instance().find(L"FrameworkTestTemporary"), &temporary);
  }
  EXPECT_EQ(Tesk_1_1::ClassRegistry::instance().find(L"FrameworkTestTemporary"), nullptr);
}

TEST(Module, InitAndTermAreSafeInAnyState) {
  Tesk_1_1::Module module(L"m");
  module.internalTerm();  // never initialised
  // A null handle is refused and leaves the module uninitialised, yet a later call with a valid
  // handle still succeeds.
  EXPECT_FALSE(module.internalInit(nullptr));
  int handle = 0;
  EXPECT_TRUE(module.internalInit(&handle));
  EXPECT_TRUE(module.isInitialised());
  module.internalTerm();
  module.internalTerm();
  EXPECT_FALSE(module.isInitialised());
}

TEST(KeyTable, BothDirections) {
  Orvo::KeyTable table;
  table.addEntry(1, L"a");
  table.addEntry(2, L"b");
  table.addEntry(3, L"a");  // a name keeps its first token
  table.addEntry(4, String());
  EXPECT_EQ(table.keyToToken(L"a"), 1u);
  // All bits set is the "not found" token. The opposite lookup answers NIL instead, which cannot
  // be told from an entry stored with a NIL name, such as token 4.
  EXPECT_EQ(table.keyToToken(L"c"), 0xFFFFFFFFu);
  EXPECT_EQ(table.tokenToKey(2), String(L"b"));
  EXPECT_TRUE(table.tokenToKey(9).isNull());
  EXPECT_TRUE(table.tokenToKey(4).isNull());
}

namespace framework_test {
struct Thrower {
  static void run() { ORVO_THROW(L"Board not found: " + std::to_wstring(7)); }
};
}  // namespace framework_test

TEST(Exceptions, CarryQualifiedFunctionFileAndLine) {
  using framework_test::Thrower;
  try {
    Thrower::run();
    FAIL();
  } catch (const std::exception& e) {
    const auto* ie = dynamic_cast<const Orvo::InternalErrorException*>(&e);
    ASSERT_NE(ie, nullptr);
    EXPECT_STREQ(e.what(), "Board not found: 7");
    EXPECT_NE(ie->function().find("framework_test::Thrower::run"), std::string::npos) << ie->function();
    EXPECT_NE(ie->file().find("BaseTests.cpp"), std::string::npos);
    EXPECT_GT(ie->line(), 0);
  }
  // Return type, parameters, qualifiers and the "[with ...]" suffix are cut, leaving the qualified
  // name. Operators are the hard cases: the first "()" of operator()(int) belongs to the name, and
  // the "<" of operator<< or operator< opens no template list.
  EXPECT_EQ(Orvo::qualifiedFunctionName("static std::vector<int> Orvo::X<T>::get(int) const [with T = int]"),
            "Orvo::X<T>::get");
  EXPECT_EQ(Orvo::qualifiedFunctionName("void Orvo::F::operator()(int)"), "Orvo::F::operator()");
  EXPECT_EQ(Orvo::qualifiedFunctionName("Tesk_1_1::String& Tesk_1_1::String::operator<<(int)"),
            "Tesk_1_1::String::operator<<");
  EXPECT_EQ(Orvo::qualifiedFunctionName("bool Orvo::operator<(const Orvo::A&, const Orvo::A&)"), "Orvo::operator<");
  EXPECT_EQ(Orvo::qualifiedFunctionName("Orvo::Trafo Orvo::Trafo::operator*(const Orvo::Trafo&) const"),
            "Orvo::Trafo::operator*");
}

TEST(PlaneFit, FitsAndRefusesDegenerateSets) {
  using V = Tesk_1_1::Vec3d<double>;
  // Plane z = 0.5 x - 0.25 y + 2, normal proportional to (0.5, -0.25, -1).
  std::vector<V> pts;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) pts.push_back({double(i), double(j), 0.5 * i - 0.25 * j + 2.0});
  const auto p = Orvo::TeskFitPlane::fit(pts, false);
  ASSERT_TRUE(p.valid);
  const double len = std::sqrt(0.5 * 0.5 + 0.25 * 0.25 + 1.0);
  // A plane's normal may point either way, so the test takes the absolute dot product with the
  // expected unit normal: 1 means parallel or opposite.
  EXPECT_NEAR(std::abs(p.normal.x * 0.5 / len - p.normal.y * 0.25 / len - p.normal.z / len), 1.0, 1e-12);
  EXPECT_NEAR(p.point.z, 0.5 * p.point.x - 0.25 * p.point.y + 2.0, 1e-12);

  Orvo::ScanPtListIterator it(pts, 0, 0, 0, 1);
  Orvo::ExtractPlaneParam extract;
  extract.setPtIterator(&it);
  EXPECT_TRUE(extract.calcPlaneParam(1));
  EXPECT_NEAR(std::abs(extract.normal().z), 1.0 / len, 1e-12);

  // No points, two points, three coincident points, and four points on one line. The last two show
  // that having three or more points is not enough; they must also span a plane.
  const std::vector<std::vector<V>> degenerate = {
      {}, {{1, 2, 3}, {4, 5, 6}}, {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}}};
  for (const auto& d : degenerate) {
    EXPECT_FALSE(Orvo::TeskFitPlane::fit(d, false).valid) << d.size();
    Orvo::ScanPtListIterator di(d, 0, 0, 0, 1);
    // The extractor already holds a successful fit from above, so a refusal must not be hidden by
    // that earlier result.
    extract.setPtIterator(&di);
    EXPECT_FALSE(extract.calcPlaneParam(1));
  }
}
