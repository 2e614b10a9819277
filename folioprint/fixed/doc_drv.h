// fixed/doc_drv.h: CDocDrv, the drawing driver over one PDF document through which
// the chart objects draw, and its error CDocDrvError.
//
// One virtual per slot, in slot order, so that drivers for other outputs and
// variants of the text fitting can derive from it. Coordinates are PDF points from the
// page's lower left corner; colours are 0 to 255 per channel; texts are UTF-8.
#pragma once

#include <string>

#include "fixed/pdf_doc.h"

namespace folioprint {

class CDocDrvError : public PdfException {
public:
  CDocDrvError(int code, const std::string& message) : PdfException(code, message), text_(message) {}
  const std::string& getText() const { return text_; }

private:
  std::string text_;
};

class CDocDrv {
public:
  /// The driver draws into doc, which the caller owns and keeps open.
  explicit CDocDrv(PdfDoc* doc) : doc_(doc) {}
  virtual ~CDocDrv() = default;

  virtual void moveTo(double x, double y);                 // 0
  virtual void lineTo(double x, double y);                 // 1
  /// A new page of the document (596 x 842) made current. // 2
  virtual void begin();
  virtual void end();                                      // 3 (nothing)
  /// 0 fill and stroke, 1 stroke; any other mode throws "Invalid flush mode.". // 4
  virtual void flush(int mode);
  virtual void strokeColor(int r, int g, int b);           // 5
  virtual void fillColor(int r, int g, int b);             // 6
  virtual int pageWidth();                                 // 7
  virtual int pageHeight();                                // 8
  virtual void pageSize(int width, int height);            // 9
  virtual void rectangle(int x, int y, int width, int height);  // 10
  virtual void lineWidth(double width);                    // 11
  virtual void font(const std::string& name, double size); // 12
  /// A complete text object with the text at (x, y).      // 13
  virtual void textAt(double x, double y, const std::string& text);
  virtual double textWidth(const std::string& text);       // 14
  virtual void beginText();                                // 15
  virtual void moveTextPos(double x, double y);            // 16
  virtual void showText(const std::string& text);          // 17
  virtual void textMatrix(double a, double b, double c, double d, double x, double y);  // 18
  /// Turned text is not available here: 0, and the caller uses a text matrix. // 19
  virtual int turnedText(double x, double y, double degrees, const std::string& text);
  virtual void endText();                                  // 20
  /// How many leading characters fit the width, blanks measured as "~". // 21
  virtual int fitText(const std::string& text, double width);
  /// Bezier curve with its first control point at the current point ("v"). // 22
  virtual void curveV(double x2, double y2, double x3, double y3);
  virtual int reserved23();                                // 23 (0)
  /// Bezier curve with its second control point at the end point ("y"). // 24
  virtual void curveY(double x1, double y1, double x3, double y3);

  /// A full Bezier curve segment; not a slot (circular arcs need two control points).
  void curveTo(double x1, double y1, double x2, double y2, double x3, double y3);
  PdfDoc* document() const { return doc_; }

protected:
  PdfDoc* doc_;
  double pageHeight_ = 0;
};

}  // namespace folioprint
