// Writes the seed corpora of the fuzz targets into the directory given as the only argument
// (normally fuzz/corpus): small real model files, dictionary sections, vector files, texts,
// option vectors and query sessions. Every model is trained here, single-threaded with a fixed
// seed, so the seeds are the same on every run.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "entries.h"

namespace {

using velmora::Args;
using velmora::loss_name;
using velmora::model_name;
using velmora::Velmora;

std::string root;

void put(const std::string& target, const std::string& name, const std::string& bytes) {
  const std::string dir = root + "/" + target;
  std::filesystem::create_directories(dir);
  velmora::fuzz::detail::writeFile(dir + "/" + name, bytes);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios_base::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); i++) {
    if (i > 0) {
      out.push_back('\0');
    }
    out += pieces[i];
  }
  return out;
}

struct Trained {
  std::string name;
  Args args;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_seeds <corpus directory>\n";
    return 2;
  }
  root = argv[1];
  const auto& scratch = velmora::fuzz::detail::scratch();
  const std::string text = scratch.file("seed-train.txt");
  velmora::fuzz::detail::writeFile(text, velmora::fuzz::detail::labelledText());

  const Args base = velmora::fuzz::detail::smallSupervisedArgs(text);
  std::vector<Trained> runs;
  {
    Args a = base;
    a.minn = 0;
    a.maxn = 0;
    a.wordNgrams = 1;
    a.bucket = 0;
    runs.push_back({"sup_dim4", a});
  }
  runs.push_back({"sup_ngrams", base});
  {
    Args a = base;
    a.loss = loss_name::ova;
    a.bucket = 10;
    runs.push_back({"sup_ova", a});
  }
  {
    Args a = base;
    a.model = model_name::sg;
    a.loss = loss_name::hs;
    a.wordNgrams = 1;
    a.bucket = 20;
    a.t = 1.0;
    runs.push_back({"sg_hs", a});
  }
  {
    Args a = base;
    a.model = model_name::cbow;
    a.loss = loss_name::ns;
    a.neg = 2;
    a.wordNgrams = 1;
    a.bucket = 20;
    a.t = 1.0;
    runs.push_back({"cbow_ns", a});
  }

  for (const Trained& run : runs) {
    Velmora engine;
    engine.train(run.args);
    const std::string model = scratch.file(run.name + ".bin");
    engine.saveModel(model);
    put("model_file", run.name + ".bin", readAll(model));

    // The dictionary section, behind the configuration byte the dictionary target reads:
    // bit 0 supervised, bit 2 no character n-grams, bit 3 word n-grams, bit 4 no buckets.
    std::ostringstream dict(std::ios_base::out | std::ios_base::binary);
    engine.getDictionary()->save(dict);
    uint8_t config = run.args.model == model_name::sup ? 1 : 0;
    config |= run.args.maxn == 0 ? 4 : 0;
    config |= run.args.wordNgrams > 1 ? 8 : 0;
    config |= run.args.bucket == 0 ? 16 : 0;
    put("dictionary", run.name + ".dict", std::string(1, static_cast<char>(config)) + dict.str());

    const std::string vec = scratch.file(run.name + ".vec");
    engine.saveVectors(vec);
    put("vectors", run.name + ".vec", readAll(vec));
  }
  // Quantized models: a product quantizer needs 256 rows, hence the larger bucket count.
  // One is pruned to 256 rows with separately quantized norms, the other keeps every row and
  // has a last sub-vector shorter than the others (dimension 4 in pieces of 3).
  {
    Args a = base;
    a.bucket = 300;
    Velmora engine;
    engine.train(a);
    Args q = a;
    q.output = scratch.file("sup_quant");
    q.cutoff = 256;
    q.qnorm = true;
    q.dsub = 2;
    engine.quantize(q);
    const std::string model = scratch.file("sup_quant.vqz");
    engine.saveModel(model);
    put("model_file", "sup_quant.vqz", readAll(model));
  }
  {
    Args a = base;
    a.bucket = 250;
    Velmora engine;
    engine.train(a);
    Args q = a;
    q.output = scratch.file("sup_quant_rows");
    q.dsub = 3;
    engine.quantize(q);
    const std::string model = scratch.file("sup_quant_rows.vqz");
    engine.saveModel(model);
    put("model_file", "sup_quant_rows.vqz", readAll(model));
  }
  // A pruned dictionary, as quantization leaves it.
  {
    Velmora engine;
    engine.train(base);
    auto copy = std::make_shared<Args>(engine.getArgs());
    std::ostringstream saved(std::ios_base::out | std::ios_base::binary);
    engine.getDictionary()->save(saved);
    std::istringstream in(saved.str(), std::ios_base::in | std::ios_base::binary);
    velmora::Dictionary dict(copy, in);
    std::vector<int32_t> keep = {0, 2, 3, dict.nwords() + 4, dict.nwords() + 1};
    dict.prune(keep);
    std::ostringstream pruned(std::ios_base::out | std::ios_base::binary);
    dict.save(pruned);
    put("dictionary", "pruned.dict", std::string(1, static_cast<char>(1 | 8)) + pruned.str());
  }
  put("vectors", "short.vec", "2 4\nalpha 0.1 -0.2 3e-3 4\n__label__a 1 2 3 4\n");

  const std::string labelled = velmora::fuzz::detail::labelledText();
  put("tokenizer", "labelled.txt", labelled);
  static const char separators[] =
      "a\tb\vc\fd\re\r\nf  g\0h\n\n</s> \xc3\xa9t\xc3\xa9 __label__b\n";
  put("tokenizer", "separators.txt", std::string(separators, sizeof(separators) - 1));
  put("tokenizer", "no_final_line_feed.txt", "__label__c alpha beta gamma delta epsilon");
  put("corpus", "labelled.txt", std::string(1, '\0') + labelled);
  put("corpus", "cbow_mincount.txt", std::string(1, static_cast<char>(1 | 2 | 8)) + labelled);
  put("corpus", "hash_labels.txt",
      std::string(1, static_cast<char>(32 | 16)) +
          "#pos good fine\n#neg bad poor\n#pos fine good\n");

  put("options", "supervised.args",
      joined({"supervised", "-input", "train.txt", "-output", "model", "-wordNgrams", "2", "-lr",
              "0.5", "-loss", "ova", "-saveOutput", "-dim", "10"}));
  put("options", "skipgram.args",
      joined({"skipgram", "-input", "a", "-output", "b", "-minn", "2", "-maxn", "0", "-t", "1e-5",
              "-thread", "3", "-seed", "-1", "-verbose", "0"}));
  put("options", "quantize.args",
      joined({"quantize", "-input", "m.bin", "-output", "m", "-cutoff", "1000", "-retrain",
              "-qnorm", "-qout", "-dsub", "4"}));
  put("options", "autotune.args",
      joined({"supervised", "-input", "a", "-output", "b", "-autotune-validation", "v.txt",
              "-autotune-metric", "f1:__label__a", "-autotune-duration", "30",
              "-autotune-modelsize", "2M", "-autotune-predictions", "2"}));
  put("options", "refused-missing_value.args",
      joined({"cbow", "-input", "a", "-output", "b", "-dim"}));

  // Query sessions: command byte (command index, plus 10 for the unsupervised model), the
  // command's arguments on the first line, then its standard input.
  put("query", "predict.txt", std::string(1, '\1') + "2 0.1\n" + labelled);
  put("query", "test_label.txt", std::string(1, '\3') + "1\n" + labelled);
  put("query", "word_vectors.txt", std::string(1, '\4') + "\nalpha zz </s> beta\n");
  put("query", "sentence_vectors.txt",
      std::string(1, static_cast<char>(5 + 10)) + "\nalpha beta\ngamma\n");
  put("query", "nn.txt", std::string(1, static_cast<char>(6 + 10)) + "3\nalpha\nbeta\n");
  put("query", "analogies.txt", std::string(1, '\7') + "2\nalpha beta gamma\n");
  put("query", "ngrams.txt", std::string(1, static_cast<char>(8 + 10)) + "alpha\n");
  put("query", "dump.txt", std::string(1, '\11') + "dict\n");
  std::cout << "seed corpora written to " << root << "\n";
  return 0;
}
