#!/usr/bin/env bash
# Builds the oldest libcurl that the client supports, Debian 11's 7.74, from
# Debian's source package into build/libcurl-oldest/prefix, and prints that
# prefix. A prefix already built is reused as it is.
#
# The source comes through a private apt configuration under
# build/libcurl-oldest/apt, from the Debian archive that this system's own apt
# sources name; apt checks it against the archive's signed index. Only what
# the client uses is built: the library with OpenSSL, zlib and proxies, for
# HTTP alone. Symbols are versioned as in Debian's libcurl4, so a program
# linked against the system's libcurl runs on this one too. Needs dpkg-dev,
# autoconf, automake and libtool besides the build's own packages (all in
# scripts/install-deps.sh). Build output goes to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."

suite=bullseye
work=${PWD}/build/libcurl-oldest
prefix=${work}/prefix

if [[ -f ${prefix}/built-from ]]; then
  echo "${prefix}"
  exit 0
fi

{
  # The archive of this system's own release, as its apt sources name it.
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME}")
  archive=$(apt-get indextargets --format '$(RELEASE) $(REPO_URI)' 'Identifier: Packages' |
    awk -v suite="${codename}" '$1 == suite { print $2; exit }')
  if [[ -z ${archive} ]]; then
    echo "oldest-libcurl.sh: no apt source of this system names the suite ${codename}" >&2
    exit 1
  fi

  apt_dir=${work}/apt
  rm -rf "${apt_dir}" "${work}/source"
  mkdir -p "${apt_dir}/lists/partial" "${apt_dir}/cache/archives/partial" "${work}/source"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ${archive} ${suite} main" \
    >"${apt_dir}/sources.list"
  apt_options=(
    -o "Dir::Etc::SourceList=${apt_dir}/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=${apt_dir}/lists" -o "Dir::Cache=${apt_dir}/cache"
    -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
    # The private directories are root's: apt's download user could not write them.
    -o APT::Sandbox::User=root
  )
  apt-get "${apt_options[@]}" update
  (cd "${work}/source" && apt-get "${apt_options[@]}" source curl)

  source_dir=$(find "${work}/source" -mindepth 1 -maxdepth 1 -type d -name 'curl-*')
  version=$(cd "${work}/source" && ls curl_*.dsc)
  version=${version#curl_}
  version=${version%.dsc}
  # dpkg-source applies every patch; the last two make the GnuTLS and NSS
  # flavours, which Debian's own build takes off again for libcurl4 (OpenSSL).
  # The patches change configure.ac and Makefile.am, so autoreconf follows,
  # as in Debian's build.
  for patch in 99_nss.patch 90_gnutls.patch; do
    patch -d "${source_dir}" -R -p1 -s <"${source_dir}/debian/patches/${patch}"
  done
  (cd "${source_dir}" && autoreconf -fi)

  build_dir=${work}/build
  rm -rf "${build_dir}" "${prefix}"
  mkdir -p "${build_dir}"
  cd "${build_dir}"
  "${source_dir}/configure" --prefix="${prefix}" --disable-static --enable-shared \
    --disable-dependency-tracking --enable-versioned-symbols --enable-threaded-resolver \
    --with-openssl --with-zlib --with-ca-path=/etc/ssl/certs --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt \
    --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet \
    --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt \
    --disable-manual --without-libidn2 --without-nghttp2 --without-ngtcp2 --without-nghttp3 --without-quiche \
    --without-libpsl --without-libssh2 --without-libssh --without-librtmp --without-brotli --without-zstd \
    --without-gssapi
  make -j "$(nproc)" -C lib
  make -C lib install
  make -C include install
  make install-pkgconfigDATA
  echo "${version}" >"${prefix}/built-from"
} >&2

echo "${prefix}"
