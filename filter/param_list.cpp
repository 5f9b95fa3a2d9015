#include "filter/param_list.h"

#include <cstdlib>
#include <cstring>

void param_list_add(ParamList &list, const char *key, const char *value, int32_t size, bool always) {
    if (size < 1) return;  // the value always carries at least its NUL
    if (!always && param_list_find(list, key) != nullptr) return;

    // One allocation holds the node, the key and the value: a job may request
    // a feature thousands of times, and each allocation costs.
    size_t key_size = strlen(key) + 1;
    auto *node = static_cast<ParamNode *>(malloc(sizeof(ParamNode) + key_size + static_cast<size_t>(size)));
    if (node == nullptr) return;
    char *key_copy = reinterpret_cast<char *>(node + 1);
    char *value_copy = key_copy + key_size;
    memcpy(key_copy, key, key_size);
    memcpy(value_copy, value, static_cast<size_t>(size));
    node->next = list;
    node->key = key_copy;
    node->value = value_copy;
    node->size = size;
    list = node;
}

const char *param_list_find(ParamList list, const char *key) {
    for (ParamNode *node = list; node != nullptr; node = node->next) {
        if (strcmp(node->key, key) == 0) return node->value;
    }
    return nullptr;
}

int param_list_count(ParamList list) {
    int count = 0;
    for (ParamNode *node = list; node != nullptr; node = node->next) ++count;
    return count;
}

void param_list_free(ParamList &list) {
    while (list != nullptr) {
        ParamNode *next = list->next;
        free(list);  // the key and value with it
        list = next;
    }
}
