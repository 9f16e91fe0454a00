# Writes OUT, a header with the build time in seconds since the epoch (UTC). string(TIMESTAMP)
# takes SOURCE_DATE_EPOCH instead when it is set.
string(TIMESTAMP built_at "%s" UTC)
file(WRITE ${OUT} "#pragma once\n#define MIRVAL_BUILT_AT ${built_at}\n")
