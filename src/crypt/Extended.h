#pragma once

// The 80-bit extended real: sign, 15-bit exponent with bias 16,383, 64-bit
// significand with an explicit integer bit, every result rounded to nearest
// with ties to even at a 64-bit significand. The table generator and the
// counter fraction are bit-exact only under these rules, so every piece of
// their arithmetic goes through this one type: the x87 unit where the build
// has it (VEK_X87_EXTENDED), otherwise the same format in software.

#include "SoftExtended.h"

#if VEK_X87_EXTENDED
#include "X87Extended.h"
using Extended = X87Extended;
#else
using Extended = SoftExtended;
#endif

// Makes Extended's arithmetic exact on the calling thread: the x87 unit's
// precision control is set to a 64-bit significand and never restored. The
// software format needs nothing.
inline void SetExtendedPrecision() {
#if VEK_X87_EXTENDED
    SetX87ExtendedPrecision();
#endif
}
