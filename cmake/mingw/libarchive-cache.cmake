# Results of libarchive's configure checks for x86_64-w64-mingw32, made by cmake/mingw/make-seed.sh;
# scripts/mingw-libs.sh passes them to cmake -C to skip the checks.
