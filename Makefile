# Thin wrapper over CMake.  make: build (Release); make test: build and run
# every test; make demo: build zirf alone and run it on the bundled sample;
# make install, make install/strip (the same with the programs stripped),
# make uninstall; make package: the Debian package (.deb in the build
# folder).
BUILD ?= build
PREFIX ?= /usr/local
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
MAKEFLAGS += --no-print-directory

# What the last make install put, with DESTDIR in front: the build's
# install_manifest.txt names paths without it, and make package's own
# install rewrites that file.
INSTALLED = $(BUILD)/installed-files.txt

.PHONY: all build configure test demo install install/strip uninstall package bench bench-fs clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)

configure: $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# A build folder made before GoogleTest was installed looks for it once more.
# ctest names the tests it skipped; skipped-tests.sh adds the reason each
# gave, from ctest's log, and make test ends with ctest's status.
test: configure
	@grep -qx 'ZIRF_TESTS_BUILT:INTERNAL=ON' $(BUILD)/CMakeCache.txt || cmake $(BUILD) >/dev/null
	@grep -qx 'ZIRF_TESTS_BUILT:INTERNAL=ON' $(BUILD)/CMakeCache.txt || { \
		echo "make test: the tests need GoogleTest (Debian: libgtest-dev) and ZIRF_TESTS=ON" >&2; \
		exit 1; }
	cmake --build $(BUILD) -j $(JOBS)
	@rm -f $(BUILD)/Testing/Temporary/LastTest.log
	cd $(BUILD) && { ctest --output-on-failure --no-tests=error -j $(JOBS); status=$$?; \
		sh "$(CURDIR)/cmake/skipped-tests.sh" Testing/Temporary/LastTest.log; exit $$status; }

# The demo runs zirf and nothing else: the tests are not built for it.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target zirf
	sh examples/demo.sh $(BUILD)

install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)
	@sed 's|^|$(DESTDIR)|' $(BUILD)/install_manifest.txt > $(INSTALLED)

install/strip: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX) --strip
	@sed 's|^|$(DESTDIR)|' $(BUILD)/install_manifest.txt > $(INSTALLED)

uninstall:
	@test -f $(INSTALLED) || { echo "make uninstall: nothing installed from $(BUILD)" >&2; exit 1; }
	cmake -DINSTALLED=$(INSTALLED) -P cmake/uninstall.cmake
	@rm -f $(INSTALLED)

# The package is built as Debian builds one: in a folder of its own,
# configured for /usr, so that the library goes into the multiarch folder
# (lib/x86_64-linux-gnu), where make install PREFIX=/usr puts it too; the
# tests are not built there.  The .deb is copied into the build folder.
DEB_BUILD = $(BUILD)/deb

$(DEB_BUILD)/CMakeCache.txt:
	cmake -S . -B $(DEB_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
		-DZIRF_TESTS=OFF $(CMAKE_FLAGS)

package: $(DEB_BUILD)/CMakeCache.txt
	cmake --build $(DEB_BUILD) -j $(JOBS)
	cd $(DEB_BUILD) && cpack
	cp $(DEB_BUILD)/zirf_*.deb $(BUILD)/

bench:
	sh bench/run.sh

# The part of make bench that runs on fresh ext4, xfs, btrfs and tmpfs file
# systems (as root), alone.
bench-fs:
	sh bench/run.sh fs

clean:
	rm -rf $(BUILD)
