import QtQml

// The entries of a menu made after the menu itself (see BarMenu): actions, separators and submenus, top to
// bottom, as a menu would hold them.
QtObject {
    default property list<QtObject> entries
}
