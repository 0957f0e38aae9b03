# The peers of peer_bench, one thread: ms per iteration of e1071's cmeans
# (fuzzy c-means, m = 2) and of mclust's VVI EM (diagonal covariances, one
# variance per dimension and cluster), on the records of a "data.zx" file.
#
#   Rscript peers.R DATA.ZX N DIM C CENTRES ITERATIONS
#
# CENTRES: C lines of DIM starting values. An iteration's cost is the time of
# 1 + ITERATIONS iterations less that of 1, so the set-up of each call (the
# copy of the data into the C and Fortran code, the first memberships) is
# not counted. Prints "cmeans MS ITERATIONS" and "vvi MS ITERATIONS".
suppressMessages({
  library(e1071)
  library(mclust)
})
a <- commandArgs(trailingOnly = TRUE)
n <- as.integer(a[2]); d <- as.integer(a[3]); k <- as.integer(a[4])
iters <- as.integer(a[6])
x <- matrix(readBin(a[1], "double", n * d, size = 8, endian = "little"), ncol = d, byrow = TRUE)
centres <- matrix(scan(a[5], quiet = TRUE), nrow = k, byrow = TRUE)

elapsed <- function(expr) system.time(expr)[["elapsed"]] * 1000

# e1071's C loop of cmeans itself, as cmeans() calls it (equal weights,
# Euclidean distance); reltol: no stop before iter.max (it must be positive).
xd <- as.double(x)
fcm <- function(it) .C(e1071:::R_cmeans, xd, n, d, centers = as.double(centres), k,
                       as.double(rep(1 / n, n)), 2, 0L, as.integer(it), 1e-300, 0L,
                       u = double(n * k), ermin = double(1), iter = integer(1))
invisible(fcm(1))
t1 <- elapsed(r1 <- fcm(1))
tk <- elapsed(rk <- fcm(1 + iters))
cat("cmeans", (tk - t1) / (rk$iter - r1$iter), rk$iter - r1$iter, "\n")

# EM from the fuzzy memberships; tol 0: no stop before itmax (mclust gives
# the count negative when it stopped there).
z <- matrix(r1$u, ncol = k)
em_run <- function(it) meVVI(x, z, control = emControl(tol = c(0, 0), itmax = c(it, it)))
made <- function(e) abs(attr(e, "info")[["iterations"]])
invisible(em_run(1))
t1 <- elapsed(e1 <- em_run(1))
tk <- elapsed(ek <- em_run(1 + iters))
cat("vvi", (tk - t1) / (made(ek) - made(e1)), made(ek) - made(e1), "\n")
