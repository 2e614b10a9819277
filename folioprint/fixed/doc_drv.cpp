// fixed/doc_drv.cpp: the PDF drawing driver.
#include "fixed/doc_drv.h"

namespace folioprint {

void CDocDrv::moveTo(double x, double y) { doc_->moveTo(x, y); }
void CDocDrv::lineTo(double x, double y) { doc_->lineTo(x, y); }

void CDocDrv::begin() {
  // Charts turn the portrait page to landscape in their background step.
  doc_->addPage(PdfDoc::kPageWidth, PdfDoc::kPageHeight);
  // Read back after addPage, since the height belongs to the page just made current.
  pageHeight_ = doc_->pageHeight();
}

void CDocDrv::end() {}

void CDocDrv::flush(int mode) {
  // Painting uses up the path built by the move, line, curve and rectangle calls, so a shape that
  // needs painting again must be drawn again.
  if (mode == 0)
    doc_->fillStroke();
  else if (mode == 1)
    doc_->stroke();
  else
    throw CDocDrvError(0, "Invalid flush mode.");
}

void CDocDrv::strokeColor(int r, int g, int b) { doc_->setStrokeRGB(r, g, b); }
void CDocDrv::fillColor(int r, int g, int b) { doc_->setFillRGB(r, g, b); }
// The cast cuts off any fraction: 595.9 would give 595.
int CDocDrv::pageWidth() { return static_cast<int>(doc_->pageWidth()); }
int CDocDrv::pageHeight() { return static_cast<int>(doc_->pageHeight()); }

void CDocDrv::pageSize(int width, int height) {
  doc_->setPageSize(width, height);
  // Keeps the stored height in step with the page when its size changes after begin.
  pageHeight_ = height;
}

void CDocDrv::rectangle(int x, int y, int width, int height) { doc_->rectangle(x, y, width, height); }
void CDocDrv::lineWidth(double width) { doc_->setLineWidth(width); }
void CDocDrv::font(const std::string& name, double size) { doc_->setFont(name, size); }
// PDF text objects do not nest, so this may not be called between beginText and endText.
void CDocDrv::textAt(double x, double y, const std::string& text) { doc_->textAt(x, y, text); }
double CDocDrv::textWidth(const std::string& text) { return doc_->textWidth(text); }
void CDocDrv::beginText() { doc_->beginText(); }
void CDocDrv::moveTextPos(double x, double y) { doc_->moveTextPos(x, y); }
void CDocDrv::showText(const std::string& text) { doc_->showText(text); }

void CDocDrv::textMatrix(double a, double b, double c, double d, double x, double y) {
  doc_->setTextMatrix(a, b, c, d, x, y);
}

int CDocDrv::turnedText(double, double, double, const std::string&) { return 0; }
void CDocDrv::endText() { doc_->endText(); }

int CDocDrv::fitText(const std::string& text, double width) {
  // Works on a copy. Each blank is replaced by one byte, so the count also holds for the original
  // text: "Main St" is measured as "Main~St", seven bytes either way.
  std::string tildes(text);
  for (char& c : tildes)
    if (c == ' ') c = '~';
  return static_cast<int>(doc_->measureText(tildes, width, false));
}

void CDocDrv::curveV(double x2, double y2, double x3, double y3) { doc_->curveTo2(x2, y2, x3, y3); }
int CDocDrv::reserved23() { return 0; }
void CDocDrv::curveY(double x1, double y1, double x3, double y3) { doc_->curveTo3(x1, y1, x3, y3); }

// Not virtual, so a derived driver cannot redirect it as it can the slots.
void CDocDrv::curveTo(double x1, double y1, double x2, double y2, double x3, double y3) {
  doc_->curveTo(x1, y1, x2, y2, x3, y3);
}

}  // namespace folioprint
