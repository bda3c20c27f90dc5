# Convenience targets; the scripts are the real entry points.
.PHONY: bench test

bench:
	bench/run

test:
	scripts/test
