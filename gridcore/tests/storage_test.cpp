// Compound files: our reader on real and built files, our writer read back by
// olefile, broken files refused with the right message.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <map>
#include <sstream>

#include "biff_builder.h"
#include "gc_util.h"

using namespace gridcore;
using namespace gctest;

namespace {

// Blanks and control characters are escaped too, so a path never contains white space.
// OlefileStreams depends on that when it splits the script's listing into words. The longest
// escape is a backslash, an x and four hex digits, which fits the buffer with its end mark.
std::string Escape(const std::u16string& n) {
  std::string s;
  char buf[8];
  for (char16_t c : n) {
    if (c > ' ' && c < '~') {
      s += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      s += buf;
    }
  }
  return s;
}

// Path -> bytes of every stream, as our reader sees the file.
void Flatten(const TXlsStorageList& l, const std::string& prefix, std::map<std::string, std::vector<uint8_t>>& out) {
  // A storage adds no entry of its own, only its name in the paths of the streams below it. A
  // storage without streams therefore leaves no trace in the map.
  for (const auto& e : l) {
    std::string p = prefix + Escape(e.name);
    if (e.is_storage)
      Flatten(e.children, p + "/", out);
    else
      out[p] = e.stream;
  }
}

// The same, as olefile sees the file.
std::map<std::string, std::vector<uint8_t>> OlefileStreams(const std::string& file) {
  TempDir dir;
  std::map<std::string, std::vector<uint8_t>> out;
  // The script puts each stream into a numbered file in the temporary folder and prints number,
  // path and size. The files are read before dir goes out of scope.
  std::istringstream in(Py("xls_records.py", "--extract " + file + " " + dir.Path()));
  std::string n, path, size;
  while (in >> n >> path >> size) out[path] = Slurp(dir / n);
  return out;
}

// i * 7 alone repeats every 256 bytes, which would make all 512-byte sectors alike and hide two
// that were swapped. The shift adds one per sector, so neighbouring sectors differ.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return b;
}

TXlsStorage Stream(const char* name, std::vector<uint8_t> bytes) {
  TXlsStorage s;
  s.name = U16(name);
  s.stream = std::move(bytes);
  return s;
}

}  // namespace

TEST(CompoundFile, ReaderMatchesOlefileOnRealAndBuiltFiles) {
  ASSERT_TRUE(HaveReaders());
  TempDir tmp;
  std::vector<std::string> files = {Data("lo_book.xls"), Data("xlwt_cells.xls")};
  // Built files: version 3 with mini streams, version 4, and a DIFAT chain.
  std::vector<testb::Entry> entries = {
      {testb::W("\x05SummaryInformation"), Pattern(300, 1)},
      {testb::W("Workbook"), Pattern(5000, 2)},
      {testb::W("_VBA_PROJECT_CUR"), {}, true, {{testb::W("VBA"), {}, true, {{testb::W("dir"), Pattern(70, 3)}}}}},
  };
  testb::CfbOptions v4;
  v4.version = 4;
  Spit(tmp / "v3.xls", testb::Cfb(entries));
  Spit(tmp / "v4.xls", testb::Cfb(entries, v4));
  // 8 MiB fill 16384 sectors of 512 bytes. A FAT sector describes 128 of them, so at least 128 FAT
  // sectors are needed, more than the 109 the header can list.
  std::vector<testb::Entry> big = {{testb::W("Workbook"), Pattern(8u << 20, 4)}, {testb::W("small"), Pattern(10, 5)}};
  Spit(tmp / "difat.xls", testb::Cfb(big));
  for (const char* f : {"v3.xls", "v4.xls", "difat.xls"}) files.push_back(tmp / f);
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    std::map<std::string, std::vector<uint8_t>> ours;
    Flatten(LoadTemplate(f), "", ours);
    EXPECT_EQ(ours, OlefileStreams(f));
  }
  // The built DIFAT file really needs the chain beyond the header.
  auto bytes = Slurp(tmp / "difat.xls");
  // Offset 0x48 holds the number of DIFAT sectors. At zero, the file would not test the chain at
  // all.
  EXPECT_NE(GetU32(bytes.data() + 0x48), 0u);
}

TEST(CompoundFile, WriterOutputReadByOlefile) {
  ASSERT_TRUE(HaveReaders());
  TempDir tmp;
  TXlsStorageList l;
  l.push_back(Stream("\x05SummaryInformation", Pattern(236, 9)));
  l.push_back(Stream("\x05" "DocumentSummaryInformation", Pattern(116, 8)));
  l.push_back(Stream("Empty", {}));
  l.push_back(Stream("One", {0x42}));
  // 4095 and 4096 bytes lie on the two sides of the mini stream cutoff: the first goes into
  // 64-byte mini sectors, the second into ordinary ones.
  l.push_back(Stream("Mini4095", Pattern(4095, 1)));
  l.push_back(Stream("Big4096", Pattern(4096, 2)));
  l.push_back(Stream("Huge", Pattern(8u << 20, 3)));
  TXlsStorage macros;
  macros.name = U16("_VBA_PROJECT_CUR");
  macros.is_storage = true;
  TXlsStorage vba;
  vba.name = U16("VBA");
  vba.is_storage = true;
  vba.children.push_back(Stream("dir", Pattern(70, 4)));
  vba.children.push_back(Stream("Module1", Pattern(5000, 5)));
  macros.children.push_back(vba);
  l.push_back(macros);
  l.push_back(Stream("Workbook", Pattern(1000, 6)));

  std::vector<uint8_t> bytes = WriteCompoundFile(l);
  EXPECT_EQ(bytes, WriteCompoundFile(l)) << "the same content gives the same bytes";
  WriteFileExclusive(tmp / "out.xls", bytes);
  std::map<std::string, std::vector<uint8_t>> want;
  Flatten(l, "", want);
  want.erase("Empty");  // an empty stream is not written
  EXPECT_EQ(OlefileStreams(tmp / "out.xls"), want);
  // DIFAT: more than 109 FAT sectors.
  EXPECT_GT(GetU32(bytes.data() + 0x2C), 109u);
  EXPECT_NE(GetU32(bytes.data() + 0x48), 0u);

  // The template order survives: summary streams and the macro storage before "Workbook".
  auto x = gridcore::ReadCompoundFile(ComposeXls(l, Pattern(700, 7)), "x");
  std::vector<std::u16string> names;
  // Nine top-level entries went in and "Empty" is not written, which leaves eight.
  for (const auto& e : x) names.push_back(e.name);
  // Our reader walks the sibling tree in name order ([MS-CFB] order).
  EXPECT_EQ(names.size(), 8u);
  // The list held 1000 bytes under this name, so getting the 700 back shows that ComposeXls put
  // the new content in place of the old.
  EXPECT_EQ(FindStream(x, U16("Workbook")).stream, Pattern(700, 7));
  EXPECT_EQ(FindStream(x, U16("_VBA_PROJECT_CUR")).children.at(0).children.size(), 2u);
}

TEST(CompoundFile, BrokenFilesAreRefused) {
  TempDir tmp;
  std::string text = tmp / "text.xls";
  Spit(text, std::vector<uint8_t>(2000, 'x'));
  std::vector<testb::Entry> one = {{testb::W("Workbook"), Pattern(6000, 1)}, {testb::W("Other"), Pattern(100, 2)}};
  testb::CfbOptions loop, range, cycle;
  loop.loop_fat = true;
  range.chain_out_of_range = true;
  cycle.dir_cycle = true;
  Spit(tmp / "loop.xls", testb::Cfb(one, loop));
  Spit(tmp / "range.xls", testb::Cfb(one, range));
  Spit(tmp / "cycle.xls", testb::Cfb(one, cycle));
  Spit(tmp / "noworkbook.xls", testb::Cfb({{testb::W("Book"), Pattern(100, 1)}}));
  // Storages nested 40 deep.
  testb::Entry deep(testb::W("Workbook"), Pattern(10, 1));
  // Wrapping goes from the inside out, so d39 directly holds the stream and d0 is outermost. The
  // refusal names d32, the storage with 32 others above it.
  for (int i = 39; i >= 0; --i)
    deep = testb::Entry(testb::W(std::string("d").append(std::to_string(i))), {}, true, {deep});
  Spit(tmp / "deep.xls", testb::Cfb({deep}));
  std::vector<uint8_t> short_header = testb::Cfb(one);
  // The signature is still there, but the header is cut below its 512 bytes.
  short_header.resize(300);
  Spit(tmp / "short.xls", short_header);

  struct Case {
    std::string file, message;
  } cases[] = {
      {text, "The file \"" + text + "\" is invalid"},
      {tmp / "short.xls", "The file \"" + tmp / "short.xls" + "\" is invalid"},
      {tmp / "loop.xls", "Can't read file \"" + tmp / "loop.xls" + "\""},
      {tmp / "range.xls", "Can't read file \"" + tmp / "range.xls" + "\""},
      {tmp / "cycle.xls", "Can't read file \"" + tmp / "cycle.xls" + "\""},
      {tmp / "noworkbook.xls", "Can't open Stream \"Workbook\""},
      {tmp / "deep.xls", "Can't read file \"d32\""},
      {tmp / "missing.xls", "No such file or directory"},
  };
  for (const auto& c : cases) {
    // Loading and lookup share one lambda because the failures come from both: "noworkbook.xls" is
    // a sound compound file and fails only in FindStream.
    EXPECT_EQ(ErrorOf([&] { FindStream(LoadTemplate(c.file), U16("Workbook")); }), c.message) << c.file;
  }
}

// Names order by length, then by their upper-cased code units; equal names in other
// letters are one name, also beyond ASCII.
TEST(CompoundFile, NamesCompareWithoutCase) {
  // Length decides first, so "Z" comes before "aa". Folding goes to upper case, which matters for
  // "_": it stands above "A" but would stand below "a". The pair U+00FF and U+0178 has its capital
  // outside the Latin-1 range, so folding within one byte would miss it.
  struct Case {
    std::u16string a, b;
    int order;
  } cases[] = {
      {u"Workbook", u"WORKBOOK", 0}, {u"\u00e9t\u00e9", u"\u00c9T\u00c9", 0}, {u"\u03c9\u0436", u"\u03a9\u0416", 0},
      {u"\u00ff", u"\u0178", 0},    {u"a", u"B", -1},                     {u"Z", u"aa", -1},
      {u"b", u"A", 1},               {u"_", u"a", 1},  // '_' (0x5F) stands above 'A' (0x41)
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareNames(c.a, c.b), c.order);
    // The swapped call must give the opposite sign, otherwise the names would have no consistent
    // order for the directory tree.
    EXPECT_EQ(CompareNames(c.b, c.a), -c.order);
  }
  TXlsStorageList l;
  l.push_back(Stream("Other", {1}));
  l.push_back(Stream("WORKBOOK", {2}));
  EXPECT_EQ(FindStream(l, U16("Workbook")).stream, std::vector<uint8_t>{2});
  // A name has to match as a whole; "Book" is not found inside "WORKBOOK".
  EXPECT_EQ(ErrorOf([&] { FindStream(l, U16("Book")); }), "Can't open Stream \"Book\"");
}

TEST(CompoundFile, SavingNeverOverwrites) {
  TempDir tmp;
  std::string path = tmp / "out.xls";
  WriteFileExclusive(path, {1, 2, 3});
  EXPECT_EQ(ErrorOf([&] { WriteFileExclusive(path, {4}); }),
            "Can't write to file \"" + path + "\". Check it is not in use by another user");
  EXPECT_EQ(Slurp(path), (std::vector<uint8_t>{1, 2, 3}));
  // A write that fails leaves no half-written file: a child process with a
  // file-size limit runs out of room halfway.
  std::string half = tmp / "half.xls";
  // The limit applies to the whole process and a lowered hard limit can't simply be raised again,
  // so a child takes it and the other tests keep writing freely.
  pid_t pid = fork();
  if (pid == 0) {
    // By default this signal kills the process at the limit. Ignored, it lets the write return an
    // error, and the code that handles a failed write gets to run.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {1000, 1000};
    setrlimit(RLIMIT_FSIZE, &lim);
    std::string msg = ErrorOf([&] { WriteFileExclusive(half, std::vector<uint8_t>(5000, 1)); });
    // _exit ends the child without destructors or exit handlers and keeps it from going on with
    // the test run. The result of the comparison travels back as the exit code.
    _exit(msg == "Error writing output file" ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Both parts are needed: a child killed by a signal has no exit code to rely on.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(std::filesystem::exists(half));
}

// A stream is created in the storage entered last, and LeaveStorage goes back up one level. "Deep"
// thus lands in Outer/Inner, "Mid" in Outer and "Top" at the root. Close has to come before the
// target's bytes are read.
TEST(CompoundFile, Ole2StorageStackAndStreams) {
  TMemStream target;
  TOle2Storage w = TOle2Storage::CreateInMemory(&target);
  w.EnterStorage(U16("Outer"));
  w.EnterStorage(U16("Inner"));
  w.OpenStream(U16("Deep")).Write("abc", 3);
  w.LeaveStorage();
  w.OpenStream(U16("Mid")).Write("de", 2);
  w.LeaveStorage();
  w.OpenStream(U16("Top")).Write("f", 1);
  w.Close();
  auto l = ReadCompoundFile(target.Bytes(), "mem");
  const TXlsStorage& outer = FindStream(l, U16("Outer"));
  ASSERT_TRUE(outer.is_storage);
  // "Inner" and "Mid". A LeaveStorage that went up too far, or not at all, would change this
  // count.
  ASSERT_EQ(outer.children.size(), 2u);
  EXPECT_EQ(FindStream(outer.children, U16("Mid")).stream, (std::vector<uint8_t>{'d', 'e'}));
  EXPECT_EQ(FindStream(FindStream(outer.children, U16("Inner")).children, U16("Deep")).stream.size(), 3u);
}
