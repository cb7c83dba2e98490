# Sourced by scripts/windows-build and scripts/windows-check: where the Windows build tree lives
# and the environment the cross tools run in.
build=$root/build-win
prefix=$build/prefix
src=$build/src
stamps=$prefix/.stamps
toolbin=$build/toolbin
triple=x86_64-w64-mingw32
export KAVREL_WINDOWS_PREFIX=$prefix
export PATH=$toolbin:$PATH
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig:$prefix/share/pkgconfig:/usr/$triple/lib/pkgconfig
