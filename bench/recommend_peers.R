# The R peers of the recommended count, each choosing its own count over
# 2 to 9 on the same z-scored file: mclust's Mclust() (its best BIC over
# all its models) and e1071's cmeans(m = 2) with the lowest Xie-Beni
# index. Prints per file "NAME mclust COUNT ARI" and "NAME cmeans COUNT ARI"
# (ARI of the hard clusters against the `class` column at that count).
#
#   Rscript recommend_peers.R FILE.csv...
suppressMessages({
  library(e1071)
  library(mclust)
})
for (file in commandArgs(trailingOnly = TRUE)) {
  d <- read.csv(file)
  truth <- d$class
  x <- as.matrix(d[, names(d) != "class"])
  name <- sub("\\.csv$", "", basename(file))
  m <- Mclust(x, G = 2:9, verbose = FALSE)
  cat(name, "mclust", m$G, sprintf("%.3f", adjustedRandIndex(m$classification, truth)), "\n")
  best <- NULL
  best_xb <- Inf
  for (k in 2:9) {
    set.seed(k)  # cmeans starts from k random records
    cl <- cmeans(x, k, m = 2)
    xb <- fclustIndex(cl, x, index = "xie.beni")
    if (is.finite(xb) && xb < best_xb) {
      best_xb <- xb
      best <- cl
    }
  }
  cat(name, "cmeans", nrow(best$centers), sprintf("%.3f", adjustedRandIndex(best$cluster, truth)), "\n")
}
