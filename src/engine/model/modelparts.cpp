#include "model/modelparts.h"

#include <stdexcept>
#include <string>

#include "model/modelformat.h"

namespace velmora {

bool knownModel(model_name model) {
  return model == model_name::cbow || model == model_name::sg || model == model_name::sup;
}

bool knownLoss(loss_name loss) {
  return loss == loss_name::hs || loss == loss_name::ns || loss == loss_name::softmax ||
         loss == loss_name::ova;
}

std::vector<int64_t> targetCounts(const Args& args, const Dictionary& dict) {
  if (args.model == model_name::sup) {
    return dict.getCounts(entry_type::label);
  }
  return dict.getCounts(entry_type::word);
}

std::shared_ptr<DenseMatrix> randomInputMatrix(const Args& args, const Dictionary& dict) {
  const int64_t nwords = dict.nwords();
  const int64_t bucket = args.bucket;
  if (nwords + bucket > modelformat::kMaxRows) {
    throw std::invalid_argument("The input matrix would need " + std::to_string(nwords + bucket) +
                                " rows (words plus buckets); at most " +
                                std::to_string(modelformat::kMaxRows) + " are supported.");
  }
  auto input = std::make_shared<DenseMatrix>(dict.nwords() + args.bucket, args.dim,
                                             static_cast<unsigned>(args.thread));
  input->uniform(static_cast<real>(1.0 / args.dim), static_cast<unsigned int>(args.thread),
                 args.seed);
  return input;
}

std::shared_ptr<Matrix> trainingInputMatrix(const Args& args, const Dictionary& dict) {
  // A classifier keeps the whole table. Its word n-gram buckets are known only after a second
  // pass over the data; measured with word bigrams in the default 2,000,000 buckets, that pass
  // takes 0.07 to 0.44 s and finds 5.6 % (debian_section), 16 % (sotu_party) and 20 %
  // (spamassassin) of the buckets used, so a compact table would pay in memory. But a
  // classifier's texts at prediction time hash to buckets training never saw, and its
  // predictions and quantization read rows through the dense matrix directly; those paths
  // would first have to go through the index.
  if (args.model == model_name::sup || args.bucket <= 0 || args.maxn <= 0) {
    return randomInputMatrix(args, dict);
  }
  const int64_t nwords = dict.nwords();
  if (nwords + args.bucket > modelformat::kMaxRows) {
    return randomInputMatrix(args, dict);  // refuses with its message
  }
  std::vector<bool> used(static_cast<size_t>(args.bucket), false);
  for (int32_t w = 0; w < dict.nwords(); w++) {
    for (int32_t id : dict.getSubwords(w)) {
      if (id >= nwords) {
        used[static_cast<size_t>(id - nwords)] = true;
      }
    }
  }
  std::vector<int32_t> buckets;
  for (int64_t b = 0; b < args.bucket; b++) {
    if (used[static_cast<size_t>(b)]) {
      buckets.push_back(static_cast<int32_t>(b));
    }
  }
  UniformFill fill;
  fill.rows = nwords + args.bucket;
  fill.cols = args.dim;
  fill.bound = static_cast<real>(1.0 / args.dim);
  fill.threads = static_cast<uint32_t>(args.thread);
  fill.seed = args.seed;
  return std::make_shared<CompactMatrix>(fill, nwords, buckets);
}

std::shared_ptr<DenseMatrix> trainingOutputMatrix(const Args& args, const Dictionary& dict) {
  const int64_t m = args.model == model_name::sup ? dict.nlabels() : dict.nwords();
  return std::make_shared<DenseMatrix>(m, args.dim, static_cast<unsigned>(args.thread));
}

std::shared_ptr<Loss> createLoss(const Args& args, const Dictionary& dict,
                                 std::shared_ptr<Matrix> output) {
  switch (args.loss) {
    case loss_name::hs:
      return std::make_shared<HierarchicalSoftmaxLoss>(output, targetCounts(args, dict));
    case loss_name::ns:
      return std::make_shared<NegativeSamplingLoss>(output, args.neg, targetCounts(args, dict));
    case loss_name::softmax:
      return std::make_shared<SoftmaxLoss>(output);
    case loss_name::ova:
      return std::make_shared<OneVsAllLoss>(output);
  }
  throw std::runtime_error("Unknown loss");
}

void assemble(ModelParts& parts) {
  auto loss = createLoss(*parts.args, *parts.dict, parts.output);
  const bool normalizeGradient = parts.args->model == model_name::sup;
  parts.model = std::make_shared<Model>(parts.input, parts.output, loss, normalizeGradient);
}

}  // namespace velmora
