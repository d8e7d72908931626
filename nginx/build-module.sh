#!/bin/bash
# Builds ngx_http_quill_module.so against the installed nginx: a copy of
# nginx-dev's configure tree, configured with Debian's own flags, then
# `make modules`. Usage: build-module.sh SOURCE_DIR BUILD_DIR MODULE_HOST_LIB OUT
set -euo pipefail
source_dir=$1 build_dir=$2 module_host_lib=$3 out=$4
nginx_src=/usr/share/nginx/src

tree="$build_dir/nginx-src"
if [ ! -f "$tree/objs/Makefile" ] || [ "$source_dir/nginx/config" -nt "$tree/objs/Makefile" ]; then
    rm -rf "$tree"
    cp -r "$nginx_src" "$tree"
    cd "$tree"
    # shellcheck disable=SC1091
    source ./conf_flags
    QUILL_SOURCE_DIR="$source_dir" QUILL_MODULE_HOST_LIB="$module_host_lib" \
        ./configure "${NGX_CONF_FLAGS[@]}" --with-cc-opt="-I$source_dir" \
        --add-dynamic-module="$source_dir/nginx" > "$build_dir/nginx-configure.log" 2>&1 ||
        { cat "$build_dir/nginx-configure.log" >&2; exit 1; }
fi
cd "$tree"
# The module links module_host, which objs/Makefile does not know of.
rm -f objs/ngx_http_quill_module.so
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -f objs/Makefile modules >&2
cp objs/ngx_http_quill_module.so "$out"
