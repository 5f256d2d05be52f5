// The head of an entry list page: the title with its count and the "new" button, and the search
// field of the toolbar.
import { Icon, IconTile } from '../components/Icon';

interface EntryPageHeaderProps {
  icon: string;
  color: string;
  title: string;
  subtitle: string;
  newLabel: string;
  onNew: () => void;
}

export function EntryPageHeader({ icon, color, title, subtitle, newLabel, onNew }: EntryPageHeaderProps) {
  return (
    <header className="vk-page-head">
      <IconTile name={icon} color={color} size={40} />
      <div className="vk-page-heading">
        <h1 className="vk-page-title">{title}</h1>
        <p className="vk-muted">{subtitle}</p>
      </div>
      <button type="button" className="vk-button vk-button--primary" onClick={onNew}>
        <Icon name="plus" color="em" size={15} />
        {newLabel}
      </button>
    </header>
  );
}

interface ListSearchInputProps {
  value: string;
  label: string;
  onChange: (value: string) => void;
  /** With entries on show, Arrow Down leaves the field for the first entry. */
  shownCount?: number;
  onEnterList?: () => void;
}

export function ListSearchInput({ value, label, onChange, shownCount = 0, onEnterList }: ListSearchInputProps) {
  return (
    <input
      className="vk-input vk-toolbar-search"
      value={value}
      placeholder={label}
      aria-label={label}
      onChange={(e) => onChange(e.target.value)}
      onKeyDown={
        onEnterList
          ? (e) => {
              if (e.key === 'ArrowDown' && shownCount > 0) {
                e.preventDefault();
                (e.target as HTMLInputElement).blur();
                onEnterList();
              }
            }
          : undefined
      }
    />
  );
}
