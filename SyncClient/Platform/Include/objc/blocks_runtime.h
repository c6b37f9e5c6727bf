// GNUstep's headers include this when the compiler has blocks; on Debian the blocks runtime's
// header is <Block.h>.
#pragma once
#include <Block.h>
