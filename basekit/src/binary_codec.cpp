// SQLite 2.8's encoding of binary data as zero-free text, kept so that chunks stored
// by older files still decode. The first byte is an offset e chosen so that as few
// bytes as possible need escaping; every byte is stored as (byte - e) mod 256, and the
// three values that cannot appear in a quoted text (0, 1 and the single quote) are
// written as 1 followed by 1, 2 or 3.
#include <basekit/sqlw.h>

#include <cstring>

namespace sqlw {

int sqlite_encode_binary(const unsigned char* in, int n, unsigned char* out) {
  if (n <= 0) {
    out[0] = 'x';
    out[1] = 0;
    return 1;
  }
  int cnt[256];
  std::memset(cnt, 0, sizeof cnt);
  for (int i = 0; i < n; ++i) cnt[in[i]]++;
  int best = n + 1;
  int e = 1;
  for (int i = 1; i < 256; ++i) {
    if (i == '\'') continue;  // the offset itself is written raw
    int sum = cnt[i] + cnt[(i + 1) & 0xff] + cnt[(i + '\'') & 0xff];
    if (sum < best) {
      best = sum;
      e = i;
      if (sum == 0) break;
    }
  }
  out[0] = static_cast<unsigned char>(e);
  int j = 1;
  for (int i = 0; i < n; ++i) {
    int c = (in[i] - e) & 0xff;
    if (c == 0 || c == 1 || c == '\'') {
      out[j++] = 1;
      out[j++] = static_cast<unsigned char>(c == 0 ? 1 : c == 1 ? 2 : 3);
    } else {
      out[j++] = static_cast<unsigned char>(c);
    }
  }
  out[j] = 0;
  return j;
}

int sqlite_decode_binary(const unsigned char* in, unsigned char* out) {
  int e = *in++;
  if (e == 0) return -1;
  int i = 0;
  int c;
  while ((c = *in++) != 0) {
    if (c == 1) {
      c = *in++;
      if (c == 1)
        c = 0;
      else if (c == 2)
        c = 1;
      else if (c == 3)
        c = '\'';
      else
        return -1;
    }
    out[i++] = static_cast<unsigned char>((c + e) & 0xff);
  }
  return i;
}

}  // namespace sqlw
