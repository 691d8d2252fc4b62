// Compiled only to make the precompiled header sets of precompiled_headers.cmake: it holds nothing itself.
