/*
 * Tests a container tree's attributes, children and observers, and its round trip through JSON
 * text, files and streams. Most persistence tests start from the tree that makeFilledTree builds,
 * either whole or with one piece of its JSON altered, and compare results with isEqualTo. Refusals
 * are checked in two halves: the call throws InternalErrorException, and in several tests the
 * target is then shown to be as it was. Containers are given init before their attributes are
 * used, since a bare one has none.
 */
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "OrvoLib/OrvoLib.h"
#include "TestContainers.h"

using framework_test::AllTypes;
using Tesk_1_1::SmartPtr;
using Tesk_1_1::String;

namespace {

// Builds the tree with children in a fixed order that later tests index: 0 is the declared "items"
// holding Obs_0, 1 is calib_00, 2 is the child with a null name. The local SmartPtrs end with this
// function, so the tree must keep its children alive by itself.
SmartPtr<AllTypes> makeFilledTree() {
  SmartPtr<AllTypes> root(new AllTypes());
  root->init(0, nullptr);
  framework_test::fillExtremes(*root);
  root->setName(String(), 0);  // NIL name survives as NIL
  SmartPtr<AllTypes> named(new AllTypes());
  named->init(0, nullptr);
  named->setAttributeValue(1, 7);
  root->addField(named.get(), L"calib_00", 16);
  SmartPtr<Orvo::ArrayContainer> unnamed(new Orvo::ArrayContainer());
  unnamed->init(0, nullptr);
  root->addField(unnamed.get(), String(), 16);
  SmartPtr<AllTypes> element(new AllTypes());
  element->init(0, nullptr);
  // An empty name, in contrast to the null one on the root: the round trip has to keep the two
  // apart.
  element->setName(String::EMPTY, 0);
  root->getField(0u)->addField(element.get(), L"Obs_0", 16);
  return root;
}

// The process id in the name keeps test processes running at the same time out of each other's
// files. Creating a directory that already exists is no error, so repeated calls are fine.
std::filesystem::path tempDir() {
  auto dir = std::filesystem::temp_directory_path() / ("mirvane-framework-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace

TEST(AttrContainer, InitCreatesDefaultsAndDeclaredChildren) {
  AllTypes bare;
  EXPECT_EQ(bare.getAttribute(1), nullptr) << "no attribute before init";
  EXPECT_EQ(bare.getChildCount(), 0u);
  // Reading through a missing attribute yields the empty string instead of failing, whereas
  // writing to one throws.
  EXPECT_EQ(Orvo::readAttributeValue<String>(bare.getAttribute(3)), String::EMPTY);

  SmartPtr<AllTypes> c(new AllTypes());
  c->init(0, nullptr);
  ASSERT_NE(c->getAttribute(1), nullptr);
  EXPECT_EQ(c->getDeclaredFieldCount(), 1u);
  EXPECT_EQ(c->getField(L"items"), c->getField(0u));
  EXPECT_EQ(c->getFieldToken(L"items"), 0u);
  // 0xFFFFFFFF is the "no such field" token; 0 cannot serve, as it is the valid token of "items".
  EXPECT_EQ(c->getFieldToken(String()), 0xFFFFFFFFu);
  EXPECT_EQ(c->getName(), String(L"FrameworkTestAllTypes"));
}

TEST(AttrContainer, WritesToMissingOrMistypedAttributesAreRefused) {
  AllTypes bare;
  EXPECT_THROW(bare.setAttributeValue(1, 5), Orvo::InternalErrorException);
  SmartPtr<AllTypes> c(new AllTypes());
  c->init(0, nullptr);
  // Attribute 1 holds an int, so a double is refused rather than truncated to 2; the next line
  // checks that the default 0 is still there.
  EXPECT_THROW(c->setAttributeValue(1, 2.5), Orvo::InternalErrorException);
  EXPECT_EQ(*c->getAttribute(1)->get<int>(), 0);
  EXPECT_THROW(c->setAttributeValue(99, 1), Orvo::InternalErrorException);
}

TEST(AttrContainer, DuplicateIsDeepAndCreateType3GivesDefaults) {
  SmartPtr<AllTypes> root = makeFilledTree();
  SmartPtr<AllTypes> copy(root->duplicate(0));
  EXPECT_TRUE(copy->isEqualTo(*root));
  // Different pointers alone would not prove a deep copy, so the copy's child is changed to 8 and
  // the original must still read 7.
  EXPECT_NE(copy->getField(L"calib_00"), root->getField(L"calib_00"));
  copy->getField(L"calib_00")->setAttributeValue(1, 8);
  EXPECT_FALSE(copy->isEqualTo(*root));
  EXPECT_EQ(*root->getField(L"calib_00")->getAttribute(1)->get<int>(), 7);

  SmartPtr<AllTypes> fresh(root->duplicate(3));
  EXPECT_EQ(*fresh->getAttribute(1)->get<int>(), 0);
  // Only the declared "items" remains; the two children added by makeFilledTree are not carried
  // over.
  EXPECT_EQ(fresh->getChildCount(), 1u);
}

TEST(AttrContainer, SetFieldChecksTheDeclaredClass) {
  SmartPtr<AllTypes> c(new AllTypes());
  c->init(0, nullptr);
  SmartPtr<Orvo::AttrContainer> plain(new Orvo::AttrContainer());
  Orvo::AttrContainer* before = c->getField(0u);
  // Field 0 is declared as an ArrayContainer, so a plain AttrContainer is refused and the old
  // child stays in place.
  EXPECT_THROW(c->setField(0, plain.get()), Orvo::InternalErrorException);
  EXPECT_EQ(c->getField(0u), before);
  // There is one declared field, so index 5 is out of range.
  EXPECT_THROW(c->setField(5, plain.get()), Orvo::InternalErrorException);
  EXPECT_THROW(c->addField(nullptr, L"x", 16), Orvo::InternalErrorException);
  SmartPtr<Orvo::ArrayContainer> array(new Orvo::ArrayContainer());
  c->setField(0, array.get());
  EXPECT_EQ(c->getField(0u), array.get());
}

TEST(AttrContainer, ObserversHearChangesUnlessBlocked) {
  // The recorder is declared before the container, so it is destroyed after it and the observer
  // pointer never dangles.
  struct Recorder : Orvo::Observer {
    std::vector<uint32_t> tokens;
    void observedChanged(Orvo::AttrContainer&, uint32_t token) override { tokens.push_back(token); }
  } recorder;
  SmartPtr<AllTypes> c(new AllTypes());
  c->init(0, nullptr);
  c->addObserver(&recorder);
  c->setAttributeValue(2, 1.5);
  {
    // Blocking lasts as long as this object, hence the inner braces: the write of 3.5 below runs
    // unblocked and stays unheard only because the observer was removed.
    Orvo::BlockUpdateObservers block(c.get());
    c->setAttributeValue(2, 2.5);
  }
  c->removeObserver(&recorder);
  c->setAttributeValue(2, 3.5);
  // The braces make a list with the single token 2, from the write of 1.5. The blocked write is
  // not delivered later either.
  EXPECT_EQ(recorder.tokens, std::vector<uint32_t>{2});
}

TEST(Persistence, EveryTypeRoundTripsExactlyThroughTextFileAndStream) {
  SmartPtr<AllTypes> root = makeFilledTree();
  const std::string text = Orvo::toJsonText(*root);
  SmartPtr<Orvo::AttrContainer> back = Orvo::fromJsonText(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->isEqualTo(*root)) << text;
  EXPECT_TRUE(back->getName().isNull());
  EXPECT_TRUE(back->getField(0u)->getField(L"Obs_0")->getName().isEmpty());
  EXPECT_FALSE(back->getField(0u)->getField(L"Obs_0")->getName().isNull());
  EXPECT_TRUE(back->getChildName(2).isNull());
  EXPECT_EQ(back->getChildFlags(1), 16u);

  const auto path = tempDir() / "tree.json";
  Orvo::saveJsonFile(path, *root);
  EXPECT_TRUE(Orvo::loadJsonFile(path)->isEqualTo(*root));

  std::stringstream stream;
  root->writeTo(stream);
  // readFrom fills an existing container in place, whereas fromJsonText creates one from the class
  // named in the text.
  SmartPtr<AllTypes> target(new AllTypes());
  target->init(0, nullptr);
  target->readFrom(stream);
  EXPECT_TRUE(target->isEqualTo(*root));
}

TEST(Persistence, SaveNeverLeavesAHalfWrittenFile) {
  const auto dir = tempDir() / "save";
  std::filesystem::create_directories(dir);
  const auto path = dir / "c.json";
  SmartPtr<AllTypes> root = makeFilledTree();
  Orvo::saveJsonFile(path, *root);
  const auto before = std::filesystem::file_size(path);
  // A text UTF-8 cannot carry makes the write fail before anything touches the file.
  root->setAttributeValue(3, String(std::wstring(1, static_cast<wchar_t>(0xD800))));
  EXPECT_THROW(Orvo::saveJsonFile(path, *root), Orvo::InternalErrorException);
  EXPECT_EQ(std::filesystem::file_size(path), before);
  // One directory entry means that only c.json is there: the failed save left no temporary file
  // beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  EXPECT_THROW(Orvo::saveJsonFile(dir / "missing" / "c.json", *root), Orvo::InternalErrorException);
  EXPECT_THROW(Orvo::loadJsonFile(dir / "none.json"), Orvo::InternalErrorException);
}

namespace {

std::string validText() { return Orvo::toJsonText(*makeFilledTree()); }

// Replaces the first occurrence of `from` in the valid text.
std::string mutate(const std::string& from, const std::string& to) {
  // dump() without arguments writes no spaces or line breaks, which the search patterns rely on.
  std::string text = Orvo::toJson(*makeFilledTree()).dump();
  const size_t pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  // A pattern that is not found is already recorded as a failure; returning the text unchanged
  // avoids the std::out_of_range that replace would throw at npos.
  return pos == std::string::npos ? text : text.replace(pos, from.size(), to);
}

// Wraps an innermost container in `depth` further ones, so nested(300) has 301 levels and
// nested(200) has 201, on either side of the limit of 256.
std::string nested(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open +=
        R"({"class":"ArrayContainer","name":null,"attributes":[],"children":[{"name":null,"flags":16,"declared":false,"node":)";
    close += "}]}";
  }
  return open + R"({"class":"ArrayContainer","name":null,"attributes":[],"children":[]})" + close;
}

}  // namespace

TEST(Persistence, MalformedInputIsReportedNeverHalfRead) {
  struct Case {
    const char* what;
    std::string text;
    const char* message;
  };
  // The class must be known before the loop, because its case expects "cannot be created" and not
  // "Unknown class".
  framework_test::Uncreatable::Class();  // registered, but its record creates nothing
  // Each text has one defect, and the message fragment shows that this defect caused the refusal.
  // The range cases sit one step outside: -2147483649 is one below the smallest 32-bit int,
  // 4294967296 one above the largest unsigned.
  const std::vector<Case> cases = {
      {"malformed JSON", validText().substr(0, 200), "Malformed JSON"},
      {"not an object", "[1,2]", "Expected a container object"},
      {"unknown class", mutate(R"("class":"FrameworkTestAllTypes")", R"("class":"NoSuchClass")"), "Unknown class"},
      {"class that creates nothing",
       mutate(R"("class":"FrameworkTestAllTypes")", R"("class":"FrameworkTestUncreatable")"), "cannot be created"},
      {"not a container class", mutate(R"("class":"FrameworkTestAllTypes")", R"("class":"BaseNode")"),
       "not a container"},
      {"type mismatch", mutate(R"("type":0,"value":-2147483648)", R"("type":0,"value":"x")"), "Expected an integer"},
      {"declared type differs", mutate(R"("type":0,"value":-2147483648)", R"("type":9,"value":1.0)"), "Type mismatch"},
      {"wrong component count", mutate(R"("value":[4294967295,0])", R"("value":[4294967295,0,1])"),
       "Expected 2 components"},
      {"int out of range", mutate(R"("value":-2147483648)", R"("value":-2147483649)"), "Integer out of range"},
      {"unsigned out of range", mutate(R"("value":[4294967295,0])", R"("value":[4294967296,0])"),
       "Integer out of range"},
      {"unknown attribute", mutate(R"("name":"i","token":1)", R"("name":"j","token":1)"), "has no attribute"},
      {"unknown key", mutate(R"("attributes":)", R"("extra":1,"attributes":)"), "Unknown entry"},
      {"nesting deeper than 256", nested(300), "deeper than 256"},
  };
  for (const Case& c : cases) {
    try {
      Orvo::fromJsonText(c.text);
      // ADD_FAILURE lets the loop go on, so one accepted text does not hide the results of the
      // remaining cases.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const Orvo::InternalErrorException& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
  EXPECT_NO_THROW(Orvo::fromJsonText(nested(200)));
}

TEST(Persistence, JsonTextIsReadWhole) {
  // The parser stops at a NUL byte; what follows one must not be ignored.
  const std::string text = validText();
  // Built by count, since a "\0" literal converted to std::string would stop at the NUL and be
  // empty.
  const std::string nul(1, '\0');
  const struct {
    const char* what;
    std::string text;
    std::string message;
  } cases[] = {
      {"NUL then garbage", text + nul + "garbage{[", "NUL byte at byte offset " + std::to_string(text.size())},
      {"NUL at the end", text + nul, "NUL byte at byte offset " + std::to_string(text.size())},
      {"NUL inside", text.substr(0, 10) + nul + text.substr(10), "NUL byte at byte offset 10"},
      {"garbage after the document", text + "garbage", "Malformed JSON"},
      {"second document", text + text, "Malformed JSON"},
  };
  for (const auto& c : cases) {
    try {
      Orvo::fromJsonText(c.text);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const Orvo::InternalErrorException& e) {
      EXPECT_NE(std::string(e.what()).find("Malformed JSON"), std::string::npos) << c.what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
  // Trailing whitespace is the one thing allowed after the document.
  EXPECT_NO_THROW(Orvo::fromJsonText(text + " \n\t\r\n"));
}

TEST(Persistence, DeclaredChildOfWrongClassIsRefused) {
  // "items" is declared as an ArrayContainer; store a plain AttrContainer there.
  nlohmann::json j = Orvo::toJson(*makeFilledTree());
  j["children"][0]["node"]["class"] = "AttrContainer";
  // Obs_0 is dropped so that the changed class is the only thing left to refuse.
  j["children"][0]["node"]["children"] = nlohmann::json::array();
  try {
    Orvo::fromJson(j);
    FAIL() << "accepted";
  } catch (const Orvo::InternalErrorException& e) {
    EXPECT_NE(std::string(e.what()).find("must be a ArrayContainer"), std::string::npos) << e.what();
  }
}

TEST(Persistence, ReadFromOfAnotherClassLeavesTheTargetUnchanged) {
  SmartPtr<Orvo::ArrayContainer> array(new Orvo::ArrayContainer());
  std::stringstream stream;
  array->writeTo(stream);
  SmartPtr<AllTypes> target = makeFilledTree();
  // A deep copy serves as the reference; it would not follow a partial change to the target.
  SmartPtr<AllTypes> before(target->duplicate(0));
  EXPECT_THROW(target->readFrom(stream), Orvo::InternalErrorException);
  EXPECT_TRUE(target->isEqualTo(*before));
  std::stringstream broken("{\"class\":");
  EXPECT_THROW(target->readFrom(broken), Orvo::InternalErrorException);
  EXPECT_TRUE(target->isEqualTo(*before));
}
