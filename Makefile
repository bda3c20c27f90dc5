# Convenience targets; the scripts are the real entry points.
.PHONY: bench package test

bench:
	bench/run

package:
	scripts/package

test:
	scripts/test
