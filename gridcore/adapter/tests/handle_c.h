/* The C-compiled handle sessions; NULL means every check held. */
#ifndef GRIDCORE_TEST_HANDLE_C_H
#define GRIDCORE_TEST_HANDLE_C_H

#ifdef __cplusplus
extern "C" {
#endif

const char* gc_c_edge_cases(const char* tmpl_noext, const char* existing, const char* missing);
const char* gc_c_session(const char* tmpl, const char* out);
const char* gc_c_rows(const char* tmpl, const char* out);

#ifdef __cplusplus
}
#endif

#endif
