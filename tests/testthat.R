library(testthat)
library(velmorar)

test_check("velmorar")
