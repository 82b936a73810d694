# Orquelia: Orq.exe and its packages, cross-built with MinGW-w64, run under Wine.
.PHONY: all build run test bench clean
all: build
build:
	@scripts/build.sh
run:
	@scripts/run.sh
test:
	@scripts/test.sh
bench:
	@scripts/bench.sh
clean:
	-@WINEPREFIX=$(CURDIR)/$(or $(ORQ_BUILD),build)/wineprefix wineserver -k 2>/dev/null; true
	rm -rf $(or $(ORQ_BUILD),build)
