# The two commands a newcomer needs: `make run` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all deps build run test bench asan format peers clean fuzz

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)
	@ln -sf $(BUILD)/compile_commands.json compile_commands.json

run: build
	HOST=$${HOST:-127.0.0.1} PORT=$${PORT:-8000} exec $(BUILD)/zendra-server

# Peers the integration tests start themselves; this only installs what they need (the OpenID provider).
peers: deps
	@if [ -x scripts/peers/install-oidc-provider ]; then scripts/peers/install-oidc-provider; fi

test: build peers
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600

bench: build
	@bash bench/run-all $(BUILD)

asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZENDRA_SANITIZE=ON \
	  -DZENDRA_BUILD_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -L unit -j $(JOBS) --output-on-failure

# Fuzzes the .xlsx reader, then its XML scanner alone (against expat), then the .xls path (helper process and
# its answers), then the writer (every text read back as written), with libFuzzer (clang) for FUZZ_SECONDS each,
# then the parsers anonymous clients reach (multipart, form/query decoding, tokens, JSON) for FUZZ_RUNS executions
# each, in a build folder of its own. Not part of `make test`: findings land in $(FUZZ_BUILD)/crash-* and the
# run fails.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_RUNS    ?= 1000000
fuzz: deps
	cmake -S fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	mkdir -p $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/seeds $(FUZZ_BUILD)/xml_corpus $(FUZZ_BUILD)/xls_corpus \
	  $(FUZZ_BUILD)/xls_seeds
	cp tests/fixtures/excel/*.xls $(FUZZ_BUILD)/xls_seeds/
	cp tests/fixtures/velmark/prompts.xls $(FUZZ_BUILD)/xls_seeds/velmark_prompts.xls
	cp tests/fixtures/excel/*.xlsx fuzz/seed_parts.txt $(FUZZ_BUILD)/seeds/
	$(FUZZ_BUILD)/xlsx_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 -dict=fuzz/xlsx.dict \
	  -artifact_prefix=$(FUZZ_BUILD)/ -print_final_stats=1 $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/seeds
	$(FUZZ_BUILD)/xml_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 -dict=fuzz/xml.dict \
	  -artifact_prefix=$(FUZZ_BUILD)/xml- -print_final_stats=1 $(FUZZ_BUILD)/xml_corpus fuzz/xml_seeds
	$(FUZZ_BUILD)/xls_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=70 -rss_limit_mb=2048 -print_funcs=0 \
	  -artifact_prefix=$(FUZZ_BUILD)/xls- -print_final_stats=1 $(FUZZ_BUILD)/xls_corpus $(FUZZ_BUILD)/xls_seeds
	mkdir -p $(FUZZ_BUILD)/write_corpus
	$(FUZZ_BUILD)/xlsx_write_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
	  -artifact_prefix=$(FUZZ_BUILD)/write- -print_final_stats=1 $(FUZZ_BUILD)/write_corpus
	@# The parsers on the public path: FUZZ_RUNS executions each, held against their references.
	for t in multipart form json token; do mkdir -p $(FUZZ_BUILD)/$${t}_corpus && \
	  $(FUZZ_BUILD)/$${t}_fuzz -runs=$(FUZZ_RUNS) -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
	  -artifact_prefix=$(FUZZ_BUILD)/$$t- $(FUZZ_BUILD)/$${t}_corpus fuzz/$${t}_seeds || exit 1; done

format:
	@find src tests bench -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) compile_commands.json
