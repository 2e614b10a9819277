/* Handle sessions written in C against the public header only. Each function
 * gives NULL when every check held, else a description of the first failure. */
#include <stdio.h>
#include <string.h>

#include <gridcore/gridcore.h>

#include "handle_c.h"

/* Shared by all the checks and static, so the returned text outlives the function that failed; the
   next failure overwrites it. */
static char g_fail[512];

/* Returns from the enclosing function, so it fits only functions that return a string pointer. The
   condition goes in through %s, which keeps a percent sign in it from being read as a format. */
#define CHECK(cond)                                                             \
  do {                                                                          \
    if (!(cond)) {                                                              \
      snprintf(g_fail, sizeof g_fail, "%s:%d: %s", __FILE__, __LINE__, #cond); \
      return g_fail;                                                            \
    }                                                                           \
  } while (0)

#define CHECK_ERR(h, text) CHECK(strcmp(gridcore_getlasterror(h), (text)) == 0)

/* Takes one handle through having no file, failed opens, an open file and a closed one. The order
   matters, because the last error carries over from step to step. */
const char* gc_c_edge_cases(const char* tmpl_noext, const char* existing, const char* missing) {
  char msg[1024];
  gridcore_handle h;

  /* A null handle: every function but destroy fails quietly. */
  CHECK(gridcore_destroy(NULL) == 1);
  CHECK(gridcore_openfile(NULL, tmpl_noext) == 0);
  CHECK(gridcore_set_cellvalue(NULL, 1, 1, "x") == 0);
  CHECK(gridcore_set_cellvalueint(NULL, 1, 1, 1) == 0);
  CHECK(gridcore_set_cellvaluefloat(NULL, 1, 1, 1.5) == 0);
  CHECK(gridcore_insertandcopyrows(NULL, 1, 1, 2, 1) == 0);
  CHECK(gridcore_deleterows(NULL, 1, 1) == 0);
  CHECK(gridcore_save(NULL, existing) == 0);
  CHECK(gridcore_closefile(NULL) == 0);
  CHECK(strcmp(gridcore_getlasterror(NULL), "") == 0);
  /* Text results are compared with strcmp, so even a null handle must yield a string and not NULL. */
  CHECK(strcmp(gridcore_get_cellvalue(NULL, 1, 1), "") == 0);

  h = gridcore_create();
  CHECK(h != NULL);
  CHECK_ERR(h, "");
  /* Closing with nothing open counts as success, however often it is repeated. */
  CHECK(gridcore_closefile(h) == 1);
  CHECK(gridcore_closefile(h) == 1);

  CHECK(gridcore_set_cellvalue(h, 1, 1, "x") == 0);
  CHECK_ERR(h, "There is no open file");
  /* A read has no status of its own: a failure gives the same empty text as an empty cell, and
     only the last error tells them apart. */
  CHECK(strcmp(gridcore_get_cellvalue(h, 1, 1), "") == 0);
  CHECK(gridcore_save(h, existing) == 0);
  CHECK_ERR(h, "There is no open file");

  CHECK(gridcore_openfile(h, missing) == 0);
  snprintf(msg, sizeof msg, "Can't find the file \"%s\"", missing);
  CHECK_ERR(h, msg);
  CHECK(gridcore_openfile(h, NULL) == 0);
  CHECK_ERR(h, "Can't find the file \"\"");

  /* The name without extension finds the .xls; a success keeps the old error. */
  CHECK(gridcore_openfile(h, tmpl_noext) == 1);
  CHECK_ERR(h, "Can't find the file \"\"");
  CHECK(strcmp(gridcore_get_cellvalue(h, 1, 1), "1") == 0);
  CHECK(strcmp(gridcore_get_cellvalue(h, 1, 3), "head") == 0);
  /* B2 is the formula A2*10 with A2 = 2, so this reads a formula's result. */
  CHECK(strcmp(gridcore_get_cellvalue(h, 2, 2), "20") == 0);
  CHECK(strcmp(gridcore_get_cellvalue(h, 9, 9), "") == 0);

  /* Callers count rows and columns from 1, but the messages give the index from 0: row 65537 is
     reported as 65536, column 257 as 256 and row 0 as -1. */
  CHECK(gridcore_set_cellvalue(h, 65537, 1, "x") == 0);
  CHECK_ERR(h, "Invalid Row (65536)");
  CHECK(gridcore_set_cellvalueint(h, 1, 257, 1) == 0);
  CHECK_ERR(h, "Invalid Column (256)");
  CHECK(gridcore_set_cellvaluefloat(h, 0, 1, 1.0) == 0);
  CHECK_ERR(h, "Invalid Row (-1)");
  /* The last cell of the .xls grid is still valid, and a NULL text is accepted and reads back as
     empty. */
  CHECK(gridcore_set_cellvalue(h, 65536, 256, NULL) == 1);
  CHECK(strcmp(gridcore_get_cellvalue(h, 65536, 256), "") == 0);

  /* The source range is reversed: first row 3, last row 2. */
  CHECK(gridcore_insertandcopyrows(h, 3, 2, 5, 1) == 0);
  CHECK_ERR(h, "Ivalid arguments to call InsertAndCopyRows");

  /* An existing output is refused and left as it was. */
  CHECK(gridcore_save(h, existing) == 0);
  snprintf(msg, sizeof msg, "Can't write to file \"%s\". Check it is not in use by another user", existing);
  CHECK_ERR(h, msg);

  /* Closing drops the file but not the handle, which goes back to refusing edits. */
  CHECK(gridcore_closefile(h) == 1);
  CHECK(gridcore_set_cellvalue(h, 1, 1, "x") == 0);
  CHECK_ERR(h, "There is no open file");
  CHECK(gridcore_destroy(h) == 1);
  return NULL;
}

/* Writes text and the extremes of int, then saves to a path that must not exist yet, since a save
   refuses an existing file. */
const char* gc_c_session(const char* tmpl, const char* out) {
  gridcore_handle h = gridcore_create();
  CHECK(h != NULL);
  CHECK(gridcore_openfile(h, tmpl) == 1);
  /* The second character takes four bytes in UTF-8 and a surrogate pair in UTF-16, so it exercises
     both conversions. */
  CHECK(gridcore_set_cellvalue(h, 1, 2, "\xd2\x91 \xf0\x9f\x98\x80") == 1); /* "ґ 😀" in a 0.000 cell */
  /* Spelled as a subtraction because 2147483648 does not fit an int before the minus sign applies. */
  CHECK(gridcore_set_cellvalueint(h, 5, 1, -2147483647 - 1) == 1);
  CHECK(gridcore_set_cellvalueint(h, 5, 2, 2147483647) == 1);
  CHECK(gridcore_set_cellvaluefloat(h, 6, 1, 3.5) == 1);
  CHECK(gridcore_set_cellvaluefloat(h, 6, 2, -0.125) == 1);
  CHECK(gridcore_set_cellvaluefloat(h, 2, 3, 1e-300) == 1); /* keeps C2's bold */
  CHECK(gridcore_set_cellvalue(h, 7, 1, "") == 1);
  CHECK(strcmp(gridcore_get_cellvalue(h, 6, 1), "3.5") == 0);
  CHECK(strcmp(gridcore_get_cellvalue(h, 5, 2), "2147483647") == 0);
  CHECK(gridcore_save(h, out) == 1);
  CHECK(gridcore_closefile(h) == 1);
  CHECK(gridcore_destroy(h) == 1);
  return NULL;
}

const char* gc_c_rows(const char* tmpl, const char* out) {
  gridcore_handle h = gridcore_create();
  CHECK(h != NULL);
  CHECK(gridcore_openfile(h, tmpl) == 1);
  /* Row 2 (A2=2, B2=A2*10) twice more below itself; then the first row goes. */
  CHECK(gridcore_insertandcopyrows(h, 2, 2, 3, 2) == 1);
  /* The copies are rows 3 and 4. Different values in column A show whether each copied formula
     follows its own row: B3 should give 200 and B4 2000. */
  CHECK(gridcore_set_cellvalueint(h, 3, 1, 20) == 1);
  CHECK(gridcore_set_cellvalueint(h, 4, 1, 200) == 1);
  CHECK(gridcore_deleterows(h, 1, 1) == 1);
  /* Row 70000 lies past the grid's 65536 rows; the refusal must not stop the save that follows. */
  CHECK(gridcore_deleterows(h, 70000, 1) == 0);
  CHECK(gridcore_save(h, out) == 1);
  CHECK(gridcore_destroy(h) == 1);
  return NULL;
}
