// The one list of native packages. Adding a package means one line here, in
// the place its natives take in -dump (tests/golden/dump.txt).
#include "packages.h"

// The standard packages before the host ones, whose X11 headers define macros
// (None, Success) that would rewrite names.
#include "stdlib_bignum.h"
#include "stdlib_buf.h"
#include "stdlib_core.h"
#include "stdlib_crypt.h"
#include "stdlib_files.h"
#include "stdlib_float.h"
#include "stdlib_str.h"
#include "host.h"
#include "host_3zidavu.h"
#include "host_adpcm.h"
#include "host_audio.h"
#include "host_bitmap.h"
#include "host_compressor.h"
#include "host_gl.h"
#include "host_oggvorbis.h"
#include "host_sock.h"
#include "host_to7.h"
#include "host_unix_timer.h"
#include "host_unix_window.h"
#include "host_vectrex.h"

#define PACKAGE(init) {#init, init}

const PackageEntry packageList[] = {
    PACKAGE(stdlibCore),
    PACKAGE(stdlibStr),
    PACKAGE(stdlibFloat),
    PACKAGE(stdlibFiles),
    PACKAGE(stdlibBignum),
    PACKAGE(stdlibBuf),
    PACKAGE(stdlibCrypt),
    PACKAGE(hostStart),   // no natives: the event loop's tables, which the host packages need
    PACKAGE(timerInit),
    PACKAGE(bitmapInit),
    PACKAGE(windowInit),
    PACKAGE(glInit),
    PACKAGE(audioInit),
    PACKAGE(socketInit),
    PACKAGE(oggvorbisInit),
    PACKAGE(adpcmInit),
    PACKAGE(compressorInit),
    PACKAGE(to7Init),
    PACKAGE(vectrexInit),
    PACKAGE(dvexelInit),
};
const int packageCount = sizeof packageList / sizeof packageList[0];

int packagesRegister(Memory* m) {
    for (const PackageEntry& p : packageList)
        if (int k = p.init(m)) return k;
    return 0;
}
