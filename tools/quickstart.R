# The main job of the quick start: what a new user runs first.
library(velmorar)

model <- new(velmorar)
cat("velmorar", as.character(packageVersion("velmorar")), "\n\n")
model$print_help()
cat("\n")
# A command vector without a command word shows the commands.
try(model$execute(c("velmora", "commands")), silent = TRUE)
