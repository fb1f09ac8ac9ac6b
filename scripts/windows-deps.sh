#!/usr/bin/env bash
# Cross-builds, for i686-w64-mingw32, the libraries the Windows build links:
# Boost (program_options, regex, filesystem, system) from the source package
# of the Boost that Debian's own -dev packages are built from, and
# GoogleTest from the sources Debian ships in /usr/src/googletest.
# usage: windows-deps.sh DEPS_FOLDER   (a second run reuses what is there)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
deps=$(mkdir -p "$1" && cd "$1" && pwd)
jobs=$(nproc)

boost_source=boost1.74
boost_version=$(dpkg-query -W -f='${Version}' libboost1.74-dev)
stamp="$deps/boost/.built-from"
if [ "$(cat "$stamp" 2>/dev/null)" != "$boost_source $boost_version" ]; then
  echo "== Boost $boost_version for Windows"
  rm -rf "$deps/boost" "$deps/boost-src"
  src="$deps/boost-src"
  mkdir -p "$src/apt/lists/partial" "$src/apt/cache/archives/partial"
  # Source lists of our own, with the deb-src twins of the machine's own
  # entries (its mirrors, suites and keys): its apt configuration is left alone.
  list= parts=
  eval "$(apt-config shell list Dir::Etc::SourceList/f parts Dir::Etc::SourceParts/d)"
  /usr/bin/python3 "$here/scripts/deb-src.py" "$src/apt/sources.list.d" "$list" "$parts"
  apt_options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$src/apt/sources.list.d"
               -o "Dir::State::Lists=$src/apt/lists" -o "Dir::Cache=$src/apt/cache" -o APT::Sandbox::User=root)
  apt-get "${apt_options[@]}" -qq update
  (cd "$src" && apt-get "${apt_options[@]}" -qq source --download-only "$boost_source=$boost_version")
  # Debian's patches applied, as for its own build.
  (cd "$src" && dpkg-source -x --no-check ./*.dsc tree > /dev/null)
  # The source drops b2's generated grammar; Debian's build makes it with bison.
  (cd "$src/tree/tools/build" && bison -y -d -o src/engine/jamgram.cpp src/engine/jamgram.y)
  (cd "$src/tree" && ./bootstrap.sh > "$src/bootstrap.log" 2>&1)
  echo "using gcc : mingw : i686-w64-mingw32-g++-posix ;" > "$src/user-config.jam"
  (cd "$src/tree" && ./b2 -q -d0 --user-config="$src/user-config.jam" toolset=gcc-mingw target-os=windows \
      threadapi=win32 address-model=32 architecture=x86 link=static runtime-link=shared variant=release \
      --with-program_options --with-regex --with-filesystem --with-system \
      --build-dir="$src/b2" --prefix="$deps/boost" -j"$jobs" install)
  rm -rf "$src"
  echo "$boost_source $boost_version" > "$stamp"
fi

gtest_version=$(dpkg-query -W -f='${Version}' googletest)
stamp="$deps/gtest/.built-from"
if [ "$(cat "$stamp" 2>/dev/null)" != "googletest $gtest_version" ]; then
  echo "== GoogleTest $gtest_version for Windows"
  rm -rf "$deps/gtest" "$deps/gtest-build"
  cmake -S /usr/src/googletest -B "$deps/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-i686.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps/gtest" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
        > "$deps/gtest-configure.log"
  cmake --build "$deps/gtest-build" -j"$jobs" > /dev/null
  cmake --install "$deps/gtest-build" > /dev/null
  rm -rf "$deps/gtest-build" "$deps/gtest-configure.log"
  echo "googletest $gtest_version" > "$stamp"
fi
