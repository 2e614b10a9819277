#include <gtest/gtest.h>

#include "sheet_fixture.h"

using namespace gridcore;
using namespace gridcore::drawing;
using namespace gridcore::drawing::test;

namespace {

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EExcelException& e) {
    return e.what();
  }
  return "";
}

// Group shape 1024, then the given shapes; drawing id 1.
ENode SheetTree(std::vector<ENode> shapes, uint32_t lastId, std::vector<ENode> rules = {}) {
  std::vector<ENode> group{GroupShape(1024)};
  for (auto& s : shapes) group.push_back(std::move(s));
  std::vector<ENode> kids{Dg(1, uint32_t(group.size()), lastId), Cont(0xF003, std::move(group))};
  if (!rules.empty()) kids.push_back(Cont(0xF005, std::move(rules), uint16_t(rules.size())));
  return Cont(0xF002, std::move(kids), 1);
}

const TDrawingMove kOwn{true, nullptr};

}  // namespace

// The drawing group split over CONTINUE and a second MSODRAWINGGROUP, one cut
// inside a record header, loads as one tree and saves as one record plus CONTINUEs.
TEST(DrawingGroup, SplitLoadsAndSavesAsOneRecordWithContinues) {
  ENode tree = DrawingGroupTree({JpegBse(1, 1, 9000), JpegBse(2, 1, 9000)});
  Bytes all = TreeBytes(tree);
  size_t secondBse = 8 + 8 + 24 + 8 + 8 + 36 + 8 + 17 + 9000;
  ASSERT_EQ(GetU16(&all[secondBse + 2]), 0xF007);
  std::vector<size_t> cuts{5, 4000, secondBse + 3, secondBse + 9000};
  SheetFixture f;
  f.LoadGroupRecords(GroupRecords(all, cuts, {false, true, false, true}));
  ASSERT_EQ(f.StoreSize(), 2u);

  std::vector<uint8_t> out;
  f.group.Save(out);
  EXPECT_EQ(f.group.TotalSize(), out.size());
  auto recs = ParseBiffRecords(out);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].id, rid::kMsoDrawingGroup);
  EXPECT_EQ(recs[0].data.size(), kMaxRecordData);
  ASSERT_EQ(recs[0].continues.size(), 2u);
  for (auto& c : recs[0].continues) EXPECT_LE(c.size(), kMaxRecordData);
  EXPECT_EQ(DrawingData(recs, rid::kMsoDrawingGroup), all);

  // Where the data must go on, another record is an invalid file.
  auto broken = GroupRecords(all, {4000}, {false});
  broken[1].id = 0x00FC;
  SheetFixture g;
  EXPECT_EQ(ErrorOf([&] { g.LoadGroupRecords(broken); }), MessageText(Msg::ReadRecords));
  // One drawing group per workbook.
  EXPECT_EQ(ErrorOf([&] { f.LoadGroupRecords(GroupRecords(all, {}, {})); }), MessageText(Msg::ReadRecords));
}

// An unchanged sheet drawing saves the same drawing bytes and client records.
TEST(Drawing, LoadSaveKeepsBytes) {
  ENode tree = SheetTree({PictureShape(1025, 1, 1, 0, 2, 4, u"Pic"), NoteShape(1026, 2, 2, 6, 9, "hello"),
                          PictureShape(1027, 3, 1, 2, 10, 12)},
                         1027, {ConnectorRule(2, 1025, 1027, 1026)});
  SheetFixture f;
  f.LoadGroup(DrawingGroupTree({JpegBse(1, 2)}));
  f.LoadSheet(tree, {Note(7, 2, 2)});
  auto in = SheetRecords(tree);
  auto out = f.SavedSheet();
  EXPECT_EQ(DrawingData(out, rid::kMsoDrawing), TreeBytes(tree));
  std::vector<uint16_t> ids, want;
  for (auto& r : out) ids.push_back(r.id);
  for (auto& r : in) want.push_back(r.id);
  want.push_back(rid::kNote);
  EXPECT_EQ(ids, want);
  EXPECT_EQ(DrawingData(out, rid::kTXO), DrawingData(in, rid::kTXO));
  EXPECT_EQ(DrawingData(out, rid::kObj), DrawingData(in, rid::kObj));
  EXPECT_EQ(f.notes.At(0).Text(), "hello");
  EXPECT_EQ(f.drawing.PictureCount(), 2u);
  EXPECT_EQ(f.drawing.PictureName(0), "Pic");
  EXPECT_EQ(f.drawing.PictureFirstRow(1), 10);
}

// Excel continues drawing data in CONTINUE records after an OBJ or after a
// TXO's text and runs, rather than in a new MSODRAWING. They load as drawing
// data, the TXO keeps its own, and the save writes MSODRAWING records again.
TEST(Drawing, DrawingDataContinuedAfterClientRecords) {
  ENode tree = SheetTree({NoteShape(1025, 1, 2, 1, 3, "hello"), PictureShape(1026, 2, 1, 0, 5, 6),
                          NoteShape(1027, 3, 2, 8, 9, "")},
                         1027);
  auto plain = SheetRecords(tree);
  std::vector<TBiffRecord> continued;
  for (auto& r : plain) {
    bool afterClient = !continued.empty() && (continued.back().id == rid::kTXO || continued.back().id == rid::kObj);
    if (r.id == rid::kMsoDrawing && afterClient) continued.back().continues.push_back(r.data);
    else continued.push_back(r);
  }
  ASSERT_LT(continued.size(), plain.size());
  SheetFixture f;
  f.LoadGroup(DrawingGroupTree({JpegBse(1, 1)}));
  TBiffListSource src(continued);
  f.drawing.Load(src.Next(), src);
  EXPECT_EQ(src.Next(), nullptr);
  EXPECT_EQ(f.ShapeIds(), (std::vector<uint32_t>{1024, 1025, 1026, 1027}));
  EXPECT_EQ(f.drawing.PictureCount(), 1u);
  EXPECT_EQ(f.drawing.PictureFirstRow(0), 5);

  auto out = f.SavedSheet();
  EXPECT_EQ(DrawingData(out, rid::kMsoDrawing), TreeBytes(tree));
  std::vector<uint16_t> ids, want;
  for (auto& r : out) ids.push_back(r.id);
  for (auto& r : plain) want.push_back(r.id);
  EXPECT_EQ(ids, want);
  EXPECT_EQ(DrawingData(out, rid::kTXO), DrawingData(plain, rid::kTXO));
  EXPECT_EQ(DrawingData(out, rid::kObj), DrawingData(plain, rid::kObj));
  // The note's text box still reads its text.
  for (auto* cd : f.drawing.State().objs.Items())
    if (auto* tb = dynamic_cast<TEscherClientTextBoxRecord*>(cd); tb && tb->Txo()->Text() == "hello") return;
  ADD_FAILURE() << "text box lost its text";
}

// CONTINUE records behind the last client record of a drawing that is already
// whole stay that record's own and are saved with it; drawing data carried that
// way beyond the end of the drawing refuses the load rather than being lost.
TEST(Drawing, ContinueRecordsBehindAWholeDrawing) {
  const Bytes extra{0xAA, 0xBB, 0xCC};
  {
    ENode tree = SheetTree({PictureShape(1025, 1, 1, 0, 5, 6), NoteShape(1026, 2, 2, 8, 9, "hello")}, 1026);
    auto recs = SheetRecords(tree);
    ASSERT_EQ(recs.back().id, rid::kTXO);
    recs.back().continues.push_back(extra);
    SheetFixture f;
    f.LoadGroup(DrawingGroupTree({JpegBse(1, 1)}));
    TBiffListSource src(recs);
    f.drawing.Load(src.Next(), src);
    EXPECT_EQ(src.Next(), nullptr);
    auto out = f.SavedSheet();
    EXPECT_EQ(DrawingData(out, rid::kMsoDrawing), TreeBytes(tree));
    EXPECT_EQ(DrawingData(out, rid::kTXO), DrawingData(recs, rid::kTXO));
  }
  {
    // The rules' container follows the last shape: carried behind its TXO, it loads,
    // but bytes past it have no place.
    ENode tree = SheetTree({PictureShape(1025, 1, 1, 0, 1, 1), NoteShape(1026, 2, 2, 3, 4, "hi")}, 1026,
                           {ArcRule(2, 1025)});
    auto plain = SheetRecords(tree);
    ASSERT_EQ(plain.back().id, rid::kMsoDrawing);
    for (bool junk : {false, true}) {
      std::vector<TBiffRecord> recs(plain.begin(), plain.end() - 1);
      ASSERT_EQ(recs.back().id, rid::kTXO);
      Bytes rest = plain.back().data;
      if (junk) rest.insert(rest.end(), extra.begin(), extra.end());
      recs.back().continues.push_back(rest);
      SheetFixture f;
      f.LoadGroup(DrawingGroupTree({JpegBse(1, 1)}));
      TBiffListSource src(recs);
      if (junk) {
        EXPECT_EQ(ErrorOf([&] { f.drawing.Load(src.Next(), src); }), MessageText(Msg::ReadRecords));
        continue;
      }
      f.drawing.Load(src.Next(), src);
      EXPECT_EQ(DrawingData(f.SavedSheet(), rid::kMsoDrawing), TreeBytes(tree));
    }
  }
}

// A drawing container that its writer gave version 0 loads as the container it
// is and keeps its header; drawing data continued behind an embedded chart's
// EOF loads as drawing data.
TEST(Drawing, VersionZeroContainerAndDataAfterAChart) {
  ENode chartShape = Cont(0xF004, {Sp(1025, 0xA00, 201), Anchor(0, 1, 4), ClientData(Obj(5, 1))});
  ENode tree = SheetTree({chartShape, PictureShape(1026, 2, 1, 0, 6, 7)}, 1026);
  tree.verInst &= 0xFFF0;
  auto plain = SheetRecords(tree);
  std::vector<TBiffRecord> recs;
  for (auto& r : plain) {
    if (r.id == rid::kMsoDrawing && !recs.empty() && recs.back().id == rid::kEOF) {
      recs.back().continues.push_back(r.data);
      continue;
    }
    recs.push_back(r);
    if (r.id == rid::kObj && recs.size() < 4) {
      recs.push_back(TBiffRecord{rid::kBOF, {0, 6, 0x20, 0}, {}});
      recs.push_back(TBiffRecord{rid::kEOF, {}, {}});
    }
  }
  SheetFixture f;
  f.LoadGroup(DrawingGroupTree({JpegBse(1, 1)}));
  TBiffListSource src(recs);
  f.drawing.Load(src.Next(), src);
  EXPECT_EQ(src.Next(), nullptr);
  EXPECT_EQ(f.ShapeIds(), (std::vector<uint32_t>{1024, 1025, 1026}));
  auto out = f.SavedSheet();
  EXPECT_EQ(DrawingData(out, rid::kMsoDrawing), TreeBytes(tree));
  EXPECT_EQ(GetU16(out[0].data.data()), tree.verInst);
}

// A picture copied three times: shapes last + 1..3, new object ids, the BSE
// count 3 higher, each copy anchored in its copy of the rows.
TEST(Drawing, PictureCopiedThreeTimes) {
  SheetFixture f;
  f.LoadGroup(DrawingGroupTree({JpegBse(1, 1)}));
  f.LoadSheet(SheetTree({PictureShape(1025, 1, 1, 0, 2, 3), PictureShape(1026, 2, 1, 2, 3, 3)}, 1026));
  f.drawing.CheckInsertAndCopyRows(2, 3, 3, 4);
  f.drawing.InsertAndCopyRows(2, 3, kOwn, 3, 4);
  EXPECT_EQ(f.ShapeIds(), (std::vector<uint32_t>{1024, 1025, 1026, 1027, 1028, 1029, 1030, 1031, 1032}));
  EXPECT_EQ(f.ObjIds(), (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(f.Bse(0)->RefCount(), 7u);
  EXPECT_EQ(f.drawing.State().dg->ShapeCount(), 9u);
  EXPECT_EQ(f.drawing.State().dg->LastShapeId(), 1032u);
  EXPECT_EQ(f.AnchorRows(), (std::vector<std::pair<int, int>>{
                                {2, 3}, {3, 3}, {4, 5}, {5, 5}, {6, 7}, {7, 7}, {8, 9}, {9, 9}}));
  EXPECT_EQ(f.drawing.PictureCount(), 8u);
  // The saved drawing loads again with the same shapes.
  auto saved = f.SavedSheet();
  SheetFixture g;
  g.LoadGroup(DrawingGroupTree({JpegBse(1, 7)}));
  TBiffListSource src(saved);
  g.drawing.Load(src.Next(), src);
  EXPECT_EQ(g.ShapeIds().size(), 9u);
}

// Inserting rows moves anchors by mode; a note's shape moves once, with its note.
TEST(Drawing, AnchorModesOnInsert) {
  SheetFixture f;
  f.LoadGroup(DrawingGroupTree({JpegBse(1, 3)}));
  f.LoadSheet(SheetTree({PictureShape(1025, 1, 1, 0, 5, 8), PictureShape(1026, 2, 1, 2, 10, 12),
                         PictureShape(1027, 3, 1, 3, 10, 12), NoteShape(1028, 4, 3, 9, 10, "m3"),
                         NoteShape(1029, 5, 0, 20, 21, "m0")},
                        1029),
              {Note(9, 1, 4), Note(20, 1, 5)});
  // Three empty rows at row 6: an empty block (row 0) copied three times.
  f.drawing.InsertAndCopyRows(0, 0, kOwn, 3, 6);
  f.notes.InsertAndCopyRows(0, 0, 6, 3, kOwn);
  EXPECT_EQ(f.AnchorRows(), (std::vector<std::pair<int, int>>{{5, 11}, {13, 15}, {10, 12}, {12, 13}, {23, 24}}));
  EXPECT_EQ(f.notes.At(0).Row(), 12);
  EXPECT_EQ(f.notes.At(1).Row(), 23);
  EXPECT_EQ(f.ShapeIds().size(), 6u);
}

// Rows above row 0 and below row 65535 clamp instead of wrapping.
TEST(Drawing, CopiedAnchorClampsToSheet) {
  SheetFixture f;
  f.LoadGroup(DrawingGroupTree({JpegBse(1, 2)}));
  f.LoadSheet(SheetTree({PictureShape(1025, 1, 1, 2, 65500, 65530), PictureShape(1026, 2, 1, 2, 10, 20)}, 1026));
  auto anchors = f.drawing.State().anchors.Items();
  CopyShape(anchors[0], 100);
  CopyShape(anchors[1], -100);
  EXPECT_EQ(f.AnchorRows()[2], (std::pair<int, int>{65535, 65535}));
  EXPECT_EQ(f.AnchorRows()[3], (std::pair<int, int>{0, 0}));
}

// Deleting rows: a mode-0 picture goes with its OBJ and its BSE (last user);
// a mode-2 picture moves to the first deleted row; store positions close up.
TEST(Drawing, DeleteRowsRemovesAndMoves) {
  SheetFixture f;
  f.LoadGroup(DrawingGroupTree({JpegBse(1, 1), JpegBse(2, 2)}));
  f.LoadSheet(SheetTree({PictureShape(1025, 1, 1, 0, 10, 12), PictureShape(1026, 2, 2, 2, 11, 13),
                         PictureShape(1027, 3, 2, 0, 20, 21)},
                        1027));
  ASSERT_EQ(f.StoreSize(), 2u);
  f.drawing.CheckDeleteRows(10, 5);
  f.drawing.DeleteRows(10, 5, kOwn);
  EXPECT_EQ(f.AnchorRows(), (std::vector<std::pair<int, int>>{{10, 12}, {15, 16}}));
  EXPECT_EQ(f.ObjIds(), (std::vector<uint16_t>{2, 3}));
  EXPECT_EQ(f.ShapeIds(), (std::vector<uint32_t>{1024, 1026, 1027}));
  EXPECT_EQ(f.drawing.State().dg->ShapeCount(), 3u);
  ASSERT_EQ(f.StoreSize(), 1u);
  EXPECT_EQ(f.Bse(0)->RefCount(), 2u);
  f.SavedSheet();
  for (auto* opt : f.drawing.State().opts.Items()) EXPECT_EQ(GetU32(&opt->Body()[opt->valueOffsets[0]]), 1u);
}

// A BSE whose count says 1 while two shapes use it stays until its last user goes.
TEST(Drawing, BseCountTooLowKeepsEntryWhileUsed) {
  SheetFixture f;
  f.LoadGroup(DrawingGroupTree({JpegBse(1, 1)}));
  f.LoadSheet(SheetTree({PictureShape(1025, 1, 1, 0, 1, 1), PictureShape(1026, 2, 1, 0, 5, 5)}, 1026));
  f.drawing.DeleteRows(1, 1, kOwn);
  ASSERT_EQ(f.StoreSize(), 1u);
  EXPECT_EQ(f.Bse(0)->RefCount(), 0u);
  EXPECT_EQ(f.drawing.PictureCount(), 1u);
  std::vector<uint8_t> data;
  EXPECT_EQ(f.drawing.ReadPicture(0, data), TPictureKind::Jpeg);
  f.drawing.DeleteRows(4, 1, kOwn);
  EXPECT_EQ(f.StoreSize(), 0u);
}

// Rules: losing shape A clears it, losing connector C drops the rule; copying
// rows with C copies the rule with an id 2 above the largest.
TEST(Drawing, ConnectorAndArcRules) {
  auto tree = [] {
    return SheetTree({PictureShape(1025, 1, 1, 0, 1, 1), PictureShape(1026, 2, 1, 0, 30, 30),
                      PictureShape(1027, 3, 1, 0, 2, 2), PictureShape(1028, 4, 1, 0, 40, 40)},
                     1028, {ConnectorRule(2, 1025, 1026, 1027), ArcRule(4, 1028)});
  };
  auto rules = [](SheetFixture& f) {
    std::vector<std::vector<uint32_t>> out;
    for (auto& r : f.drawing.State().solver->Children()) {
      std::vector<uint32_t> v;
      for (size_t i = 0; i + 4 <= 16 && i + 4 <= static_cast<TEscherDataRecord&>(*r).Body().size(); i += 4)
        v.push_back(GetU32(&static_cast<TEscherDataRecord&>(*r).Body()[i]));
      out.push_back(v);
    }
    return out;
  };
  {
    SheetFixture f;
    f.LoadGroup(DrawingGroupTree({JpegBse(1, 4)}));
    f.LoadSheet(tree());
    f.drawing.DeleteRows(1, 1, kOwn);  // shape A
    EXPECT_EQ(rules(f), (std::vector<std::vector<uint32_t>>{{2, 0, 1026, 1027}, {4, 1028}}));
    f.drawing.DeleteRows(1, 1, kOwn);  // shape C, now at row 1
    EXPECT_EQ(rules(f), (std::vector<std::vector<uint32_t>>{{4, 1028}}));
  }
  {
    SheetFixture f;
    f.LoadGroup(DrawingGroupTree({JpegBse(1, 4)}));
    f.LoadSheet(tree());
    f.drawing.InsertAndCopyRows(1, 2, kOwn, 1, 3);  // A and C copied, B not
    EXPECT_EQ(rules(f), (std::vector<std::vector<uint32_t>>{
                            {2, 1025, 1026, 1027}, {4, 1028}, {6, 1029, 0, 1030}}));
    // The copied rule follows its connector when that goes.
    f.drawing.DeleteRows(4, 1, kOwn);
    EXPECT_EQ(rules(f).size(), 2u);
  }
}

// Loads that must fail, with their messages.
TEST(Drawing, LoadFailures) {
  auto pic = [](uint32_t pos) { return PictureShape(1025, 1, pos, 0, 1, 1); };
  auto named = [](uint32_t len, Bytes complex) {
    return Cont(0xF004, {Sp(1025), Opt({Prop{0xC380, len, complex}}), Anchor(0, 1, 1), ClientData(Obj(8, 1))});
  };
  ENode deep = Cont(0xF004, {Sp(1025)});
  for (int i = 0; i < 64; ++i) deep = Cont(0xF003, {deep});
  struct Case {
    const char* what;
    ENode tree;
    bool store;
    std::string error;
  } cases[] = {
      {"align rule", SheetTree({}, 1024, {Atom(0xF013, 0, Bytes(8, 0))}), true,
       "This file has a not implemented kind of record: Align Rule"},
      {"store position 0", SheetTree({pic(0)}, 1025), true, MessageText(Msg::EscherLoad)},
      {"store position past the end", SheetTree({pic(2)}, 1025), true, MessageText(Msg::EscherLoad)},
      {"no store", SheetTree({pic(1)}, 1025), false, MessageText(Msg::EscherLoad)},
      {"name length 1", SheetTree({named(1, Bytes(2, 0))}, 1025), true, MessageText(Msg::EscherLoad)},
      {"odd name length", SheetTree({named(5, Bytes(6, 0))}, 1025), true, MessageText(Msg::EscherLoad)},
      {"name past the body", SheetTree({named(10, Bytes(6, 0))}, 1025), true, MessageText(Msg::EscherLoad)},
      {"anchor outside a shape", SheetTree({Cont(0xF003, {Anchor(0, 1, 1)})}, 1024), true, MessageText(Msg::EscherLoad)},
      {"shape record outside a shape", SheetTree({Cont(0xF003, {Sp(1025)})}, 1025), true, MessageText(Msg::EscherLoad)},
      {"nesting past 64", SheetTree({deep}, 1025), true, MessageText(Msg::EscherLoad)},
      {"second drawing header", Cont(0xF002, {Dg(1, 0, 0), Dg(1, 0, 0)}, 1), true, MessageText(Msg::EscherDupDg)},
      {"picture store in a sheet", SheetTree({Cont(0xF001, {JpegBse(1, 1)}, 1)}, 1024), true,
       MessageText(Msg::EscherLoad)},
  };
  for (auto& c : cases) {
    SheetFixture f;
    f.LoadGroup(DrawingGroupTree(c.store ? std::vector<ENode>{JpegBse(1, 1)} : std::vector<ENode>{}));
    EXPECT_EQ(ErrorOf([&] { f.LoadSheet(c.tree); }), c.error) << c.what;
  }
  // The record after a client data record must be its OBJ.
  {
    auto recs = SheetRecords(SheetTree({pic(1)}, 1025));
    recs[1] = Txo("x");
    SheetFixture f;
    f.LoadGroup(DrawingGroupTree({JpegBse(1, 1)}));
    TBiffListSource src(recs);
    EXPECT_EQ(ErrorOf([&] { f.drawing.Load(src.Next(), src); }), MessageText(Msg::UnsupportedDrawing));
  }
  // Drawing bytes left over when the OBJ is due.
  {
    auto recs = SheetRecords(SheetTree({pic(1), pic(1)}, 1025));
    recs[0].data.insert(recs[0].data.end(), recs[2].data.begin(), recs[2].data.begin() + 8);
    recs[2].data.erase(recs[2].data.begin(), recs[2].data.begin() + 8);
    SheetFixture f;
    f.LoadGroup(DrawingGroupTree({JpegBse(1, 1)}));
    TBiffListSource src(recs);
    EXPECT_EQ(ErrorOf([&] { f.drawing.Load(src.Next(), src); }), MessageText(Msg::ReadRecords));
  }
}

// A name entry of value 10 gives 4 characters.
TEST(Drawing, ShapeNameProperty) {
  SheetFixture f;
  f.LoadGroup(DrawingGroupTree({JpegBse(1, 1)}));
  f.LoadSheet(SheetTree({PictureShape(1025, 1, 1, 0, 1, 1, u"Pict")}, 1025));
  EXPECT_EQ(NameProp(u"Pict").value, 10u);
  EXPECT_EQ(f.drawing.PictureName(0), "Pict");
}

// An embedded OLE object in a copied block refuses the copy before any change.
TEST(Drawing, OleObjectCopyRefused) {
  Bytes pictFmla{9, 0, 4, 0, 0, 0, 0, 0};
  ENode ole = Cont(0xF004, {Sp(1025), Opt({PictureProp(1)}), Anchor(2, 3, 4), ClientData(Obj(8, 1, pictFmla))});
  SheetFixture f;
  f.LoadGroup(DrawingGroupTree({JpegBse(1, 1)}));
  f.LoadSheet(SheetTree({ole}, 1025));
  auto before = f.SavedSheet();
  EXPECT_EQ(ErrorOf([&] { f.drawing.CheckInsertAndCopyRows(3, 4, 2, 5); }), MessageText(Msg::CantCopyOle));
  EXPECT_EQ(DrawingData(f.SavedSheet(), rid::kMsoDrawing), DrawingData(before, rid::kMsoDrawing));
  // Moving it is fine.
  f.drawing.InsertAndCopyRows(10, 10, kOwn, 1, 0);
  EXPECT_EQ(f.AnchorRows()[0], (std::pair<int, int>{4, 5}));
}

// A copied sheet's drawing keeps shape and object ids, adds picture users and
// counts one more drawing in the group header.
TEST(Drawing, CopyFromAnotherDrawing) {
  SheetFixture f;
  f.LoadGroup(DrawingGroupTree({JpegBse(1, 1)}));
  f.LoadSheet(SheetTree({PictureShape(1025, 7, 1, 0, 1, 1)}, 1025));
  TDrawing copy(f.group);
  copy.CopyFrom(f.drawing);
  EXPECT_EQ(copy.PictureCount(), 1u);
  EXPECT_EQ(copy.ClientDataByObjectId(7) != nullptr, true);
  EXPECT_EQ(f.Bse(0)->RefCount(), 2u);
  EXPECT_EQ(GetU32(&f.group.GroupState().dgg->Body()[12]), 2u);
  // Each drawing releases its own user.
  copy.DeleteRows(1, 1, kOwn);
  EXPECT_EQ(f.StoreSize(), 1u);
  f.drawing.DeleteRows(1, 1, kOwn);
  EXPECT_EQ(f.StoreSize(), 0u);
}

// An embedded chart: the OBJ is followed by the chart's BOF..EOF section, whose
// source formulas follow row moves and copies of the sheet it refers to.
TEST(Drawing, EmbeddedChartFormulasFollowRows) {
  auto area3d = [](uint16_t r1, uint16_t r2) {
    Bytes ai{1, 2, 0, 0, 0, 0};
    Le16(ai, 11);
    ai.push_back(0x3B);
    for (uint16_t v : {uint16_t(0), r1, r2, uint16_t(0xC000), uint16_t(0xC000)}) Le16(ai, v);
    return TBiffRecord{rid::kChartAI, ai, {}};
  };
  Bytes bof(16, 0);
  PutU16(&bof[0], 0x0600);
  PutU16(&bof[2], 0x20);
  ENode chart = Cont(0xF004, {Sp(1025), Opt({Prop{0x7F, 0, {}}}), Anchor(2, 3, 4), ClientData(Obj(5, 1))});
  chart.kids.back().client = {Obj(5, 1), TBiffRecord{rid::kBOF, bof, {}}, area3d(3, 4), TBiffRecord{rid::kEOF, {}, {}}};
  SheetFixture f;
  f.LoadGroup(DrawingGroupTree({}));
  f.LoadSheet(SheetTree({chart}, 1025));

  TRowMove m;
  m.changed_sheet = 0;
  m.formula_sheet = 0;
  m.extern_to_sheet = [](int i) { return i == 0 ? 0 : -1; };
  m.map_extern = true;
  f.drawing.InsertAndCopyRows(3, 4, TDrawingMove{true, &m}, 1, 10);
  f.drawing.RowsMoved(0, 2, TDrawingMove{true, &m});
  auto saved = f.SavedSheet();
  std::vector<std::pair<int, int>> rows;
  for (auto& r : saved)
    if (r.id == rid::kChartAI) rows.push_back({GetU16(&r.data[11]), GetU16(&r.data[13])});
  EXPECT_EQ(rows, (std::vector<std::pair<int, int>>{{5, 6}, {12, 13}}));
  EXPECT_EQ(f.AnchorRows(), (std::vector<std::pair<int, int>>{{5, 6}, {12, 13}}));
  // Saved as OBJ, then the chart section, after each shape's drawing data.
  std::vector<uint16_t> ids;
  for (auto& r : saved) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<uint16_t>{rid::kMsoDrawing, rid::kObj, rid::kBOF, rid::kChartAI, rid::kEOF,
                                        rid::kMsoDrawing, rid::kObj, rid::kBOF, rid::kChartAI, rid::kEOF}));
}
