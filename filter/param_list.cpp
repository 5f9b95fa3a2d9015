#include "filter/param_list.h"

#include <cstdlib>
#include <cstring>

void param_list_add(ParamList &list, const char *key, const char *value,
                    int32_t size, bool always) {
  if (size < 1) return;  // the value always carries at least its NUL
  if (!always && param_list_find(list, key) != nullptr) return;

  size_t key_size = strlen(key) + 1;
  auto *node = static_cast<ParamNode *>(malloc(sizeof(ParamNode)));
  char *key_copy = static_cast<char *>(malloc(key_size));
  char *value_copy = static_cast<char *>(malloc(static_cast<size_t>(size)));
  if (node == nullptr || key_copy == nullptr || value_copy == nullptr) {
    free(node);
    free(key_copy);
    free(value_copy);
    return;
  }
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
    free(list->key);
    free(list->value);
    free(list);
    list = next;
  }
}
