// Parses arbitrary bytes as a dictionary and checks it against a model made
// from the same text read as a list: first position and last value per key,
// canonical text that reads back the same, changes that keep the order.
#include "qor.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string
Text(Qor_Obj *o)
{
    int len;
    const char *s = Qor_GetStringFromObj(o, &len);
    return std::string(s, (size_t) len);
}

Pairs
PairsOf(Qor_Obj *dict)
{
    Pairs out;
    Qor_DictSearch search;
    Qor_Obj *k, *v;
    int done;
    if (Qor_DictObjFirst(nullptr, dict, &search, &k, &v, &done) != QOR_OK) {
	__builtin_trap();
    }
    for (; !done; Qor_DictObjNext(&search, &k, &v, &done)) {
	out.emplace_back(Text(k), Text(v));
    }
    return out;
}

/* Linear, so obviously right: inputs are small. */
void
ModelPut(Pairs &model, const std::string &k, const std::string &v)
{
    for (auto &p : model) {
	if (p.first == k) {
	    p.second = v;
	    return;
	}
    }
    model.emplace_back(k, v);
}

void
ModelRemove(Pairs &model, const std::string &k)
{
    for (size_t i = 0; i < model.size(); i++) {
	if (model[i].first == k) {
	    model.erase(model.begin() + (long) i);
	    return;
	}
    }
}

Qor_Obj *
New(const std::string &s)
{
    return Qor_NewStringObj(s.data(), (int) s.size());
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 16)) {
	return 0;
    }
    std::string input(reinterpret_cast<const char *>(data), size);
    Qor_Obj *dict = New(input);
    Qor_IncrRefCount(dict);
    Qor_Obj *asList = New(input);
    Qor_IncrRefCount(asList);

    int objc;
    Qor_Obj **objv;
    bool listOk = Qor_ListObjGetElements(nullptr, asList, &objc, &objv) == QOR_OK;
    int dictSize;
    bool dictOk = Qor_DictObjSize(nullptr, dict, &dictSize) == QOR_OK;
    if (dictOk != (listOk && objc % 2 == 0)) {
	__builtin_trap();
    }
    if (dictOk) {
	Pairs model;
	for (int i = 0; i < objc; i += 2) {
	    ModelPut(model, Text(objv[i]), Text(objv[i + 1]));
	}
	if (PairsOf(dict) != model || (size_t) dictSize != model.size()
		|| Text(dict) != input) {
	    __builtin_trap();
	}

	// Changes: drop every second key, put it back at the end.
	for (size_t i = 0; i < model.size(); i += 2) {
	    Qor_Obj *key = New(model[i].first);
	    Qor_IncrRefCount(key);
	    Qor_DictObjRemove(nullptr, dict, key);
	    Qor_DecrRefCount(key);
	}
	Pairs changed = model;
	for (size_t i = 0; i < model.size(); i += 2) {
	    ModelRemove(changed, model[i].first);
	}
	for (size_t i = 0; i < model.size(); i += 2) {
	    Qor_Obj *key = New(model[i].first);
	    Qor_IncrRefCount(key);
	    Qor_DictObjPut(nullptr, dict, key, New(model[i].second + "!"));
	    Qor_DecrRefCount(key);
	    ModelPut(changed, model[i].first, model[i].second + "!");
	}
	if (PairsOf(dict) != changed) {
	    __builtin_trap();
	}

	// The canonical text reads back to the same entries.
	Qor_Obj *reread = New(Text(dict));
	Qor_IncrRefCount(reread);
	if (PairsOf(reread) != changed) {
	    __builtin_trap();
	}
	Qor_DecrRefCount(reread);

	// A copy without text becomes the flat key/value list.
	Qor_Obj *copy = Qor_NewDictObj();
	Qor_IncrRefCount(copy);
	for (const auto &[k, v] : changed) {
	    Qor_Obj *key = New(k);
	    Qor_IncrRefCount(key);
	    Qor_DictObjPut(nullptr, copy, key, New(v));
	    Qor_DecrRefCount(key);
	}
	if (Qor_ListObjGetElements(nullptr, copy, &objc, &objv) != QOR_OK
		|| (size_t) objc != 2 * changed.size()) {
	    __builtin_trap();
	}
	for (int i = 0; i < objc; i++) {
	    const auto &p = changed[(size_t) i / 2];
	    if (Text(objv[i]) != (i % 2 ? p.second : p.first)) {
		__builtin_trap();
	    }
	}
	Qor_DecrRefCount(copy);
    }
    Qor_DecrRefCount(asList);
    Qor_DecrRefCount(dict);
    return 0;
}
