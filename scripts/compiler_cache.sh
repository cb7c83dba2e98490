# Sourced by scripts/build and scripts/fuzz: sets `compiler_cache`, the CMake settings that compile
# through ccache where it is installed (empty otherwise, or when CMAKE_CXX_COMPILER_LAUNCHER is set).
#
# ccache keeps every unit it has compiled: the next build of the same code, in any tree or clone on
# this machine, is then a copy. Paths under the source folder are hashed as relative ones, so
# clones in other folders share the cache (their objects' debug information may then name another
# clone's build folder).
compiler_cache=()
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
    compiler_cache=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# The window and the tests use precompiled headers. ccache caches their units only when told not
# to look for the macros and time stamps inside them; it still hashes the precompiled file.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
