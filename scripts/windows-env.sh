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

# The unit test programs labelled portable (tests/CMakeLists.txt), one a line, from CTest in the
# configured cross-built tree <tree>, where each program is one test of its own name; fails when
# there are none.
portable_tests() {  # portable_tests <tree>
    local names
    names=$(ctest --test-dir "$1" -N -L '^portable$' | sed -n 's/^ *Test *#[0-9]*: //p')
    if [ -z "$names" ]; then
        echo "no test in $1 is labelled portable" >&2
        return 1
    fi
    printf '%s\n' "$names"
}
