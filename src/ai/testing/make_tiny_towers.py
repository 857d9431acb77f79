# Writes tiny image and text towers for the semantic search tests into the folder given:
#   vision.onnx        "pixel_values" [n,3,224,224] -> mean per channel -> x W -> "pooler_output" [n,8]
#   text.onnx          "input_ids" [1,64] -> embedding rows -> mean -> "pooler_output" [1,8]
#   vision_renamed.onnx  the vision tower with its output named "image_embeds"
#   text_flat.onnx     a text tower whose "pooler_output" is [1,64,8]
#   tokenizer.json     a word-level vocabulary with "<pad>" and "<eos>"
#   tokenizer_nopad.json, tokenizer_noeos.json  the same without one of them
#   expected.json      unit vectors numpy computes for fixed inputs
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(7)
D = 8
W = rng.standard_normal((3, D)).astype(np.float32)
VOCAB = ["<pad>", "<eos>", "<unk>", "a", "dog", "on", "the", "beach", "cat", "sofa", "red", "car"]
E = rng.standard_normal((len(VOCAB), D)).astype(np.float32)


def save(graph, name):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, name))


def vision(output_name):
    w = numpy_helper.from_array(W, "W")
    return helper.make_graph(
        [helper.make_node("ReduceMean", ["pixel_values"], ["pooled"], axes=[2, 3], keepdims=0),
         helper.make_node("MatMul", ["pooled", "W"], [output_name])],
        "vision",
        [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, ["n", 3, 224, 224])],
        [helper.make_tensor_value_info(output_name, TensorProto.FLOAT, ["n", D])],
        initializer=[w])


def text(flat):
    e = numpy_helper.from_array(E, "E")
    nodes = [helper.make_node("Gather", ["E", "input_ids"], ["rows" if not flat else "pooler_output"], axis=0)]
    if not flat:
        nodes.append(helper.make_node("ReduceMean", ["rows"], ["pooler_output"], axes=[1], keepdims=0))
    shape = [1, D] if not flat else [1, 64, D]
    return helper.make_graph(
        nodes, "text",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, 64])],
        [helper.make_tensor_value_info("pooler_output", TensorProto.FLOAT, shape)],
        initializer=[e])


save(vision("pooler_output"), "vision.onnx")
save(vision("image_embeds"), "vision_renamed.onnx")
save(text(False), "text.onnx")
save(text(True), "text_flat.onnx")


def tokenizer(vocab):
    return {
        "version": "1.0",
        "added_tokens": [{"id": vocab[t], "content": t, "special": True} for t in ("<pad>", "<eos>") if t in vocab],
        "normalizer": {"type": "Lowercase"},
        "pre_tokenizer": {"type": "WhitespaceSplit"},
        "model": {"type": "WordLevel", "vocab": vocab, "unk_token": "<unk>"},
    }


full = {t: i for i, t in enumerate(VOCAB)}
with open(os.path.join(out, "tokenizer.json"), "w") as f:
    json.dump(tokenizer(full), f)
with open(os.path.join(out, "tokenizer_nopad.json"), "w") as f:
    json.dump(tokenizer({t: i for t, i in full.items() if t != "<pad>"}), f)
with open(os.path.join(out, "tokenizer_noeos.json"), "w") as f:
    json.dump(tokenizer({t: i for t, i in full.items() if t != "<eos>"}), f)


def unit(v):
    v = v.astype(np.float32)
    s = np.float32(0)
    for x in v:
        s = np.float32(s + x * x)
    return (v / np.sqrt(s)).astype(np.float32) if s > 0 else v


# A solid 224x224 picture of (255, 0, 128): every channel mean is its normalised value.
pixel = np.array([255, 0, 128], dtype=np.float32)
means = ((pixel / np.float32(255) - np.float32(0.5)) / np.float32(0.5)).astype(np.float32)
solid = unit(means @ W)


def text_vector(words, vocab, eos):
    ids = [vocab.get(w, vocab["<unk>"]) for w in words][: 64 - (1 if eos else 0)]
    if eos:
        ids.append(vocab["<eos>"])
    ids += [vocab["<pad>"]] * (64 - len(ids))
    return unit(E[np.array(ids)].mean(axis=0))


expected = {
    "solid_255_0_128": solid.tolist(),
    "text_a_dog_on_the_beach": text_vector("a dog on the beach".split(), full, True).tolist(),
    "text_red_car": text_vector(["red", "car"], full, True).tolist(),
}
with open(os.path.join(out, "expected.json"), "w") as f:
    json.dump(expected, f)
