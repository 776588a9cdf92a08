#include "VEKFileSearch.h"

#include <utility>

std::string WithBackslash(const std::string& path) {
    if (!path.empty() && path.back() == '/') {
        return path;
    }
    return path + '/';
}

VEKFileSearchQuenue::VEKFileSearchQuenue(VEKFileSearch& owner, std::string path)
    : Owner(&owner), Older(owner.QueueBack), Path(std::move(path)) {
    (owner.QueueBack != nullptr ? owner.QueueBack->Newer : owner.QueueFront) = this;
    owner.QueueBack = this;
}

VEKFileSearchQuenue::~VEKFileSearchQuenue() {
    (Older != nullptr ? Older->Newer : Owner->QueueFront) = Newer;
    (Newer != nullptr ? Newer->Older : Owner->QueueBack) = Older;
}

void VEKFileSearch::QueueCurrentEntry() {
    const std::string& name = SearchRec.Name;
    if (!Recursive || (SearchRec.Attr & faDirectory) == 0 || name == "." || name == "..") {
        return;
    }
    new VEKFileSearchQuenue(*this,
                            RelativeFolder.empty() ? name : WithBackslash(RelativeFolder) + name);
}

bool VEKFileSearch::First(const std::string& root, const std::string& mask, bool recursive) {
    if (Active) {
        Close();
    }
    Recursive = recursive;
    Root = root;
    CurrentFolder = root;
    RelativeFolder.clear();
    Mask = mask;
    if (!Platform().FindFirst(WithBackslash(Root) + Mask, SearchRec)) {
        return false;
    }
    QueueCurrentEntry();
    Active = true;
    return true;
}

bool VEKFileSearch::Next() {
    if (!Active) {
        return false;
    }
    if (Platform().FindNext(SearchRec)) {
        QueueCurrentEntry();
        return true;
    }
    Platform().FindClose(SearchRec);
    while (QueueFront != nullptr) {
        VEKFileSearchQuenue* const node = QueueFront;
        CurrentFolder = WithBackslash(Root) + WithBackslash(node->Path);
        RelativeFolder = node->Path;
        const bool found = Platform().FindFirst(CurrentFolder + Mask, SearchRec);
        delete node;
        // A folder that cannot be listed (gone, no access, empty) is passed over.
        if (found) {
            QueueCurrentEntry();
            return true;
        }
    }
    Close();
    return false;
}

void VEKFileSearch::Close() {
    while (QueueFront != nullptr) {
        delete QueueFront;
    }
    if (Active) {
        Active = false;
        Platform().FindClose(SearchRec);
    }
}
